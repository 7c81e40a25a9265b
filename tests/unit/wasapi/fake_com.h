/*
 * Answers the COM calls of a WASAPI client from a plain table of values. Control starts at the
 * function from `factory()`, which hands out an enumerator; this leads to devices, directly or
 * through a collection, and a device leads to a property store, a meter or an audio client, whose
 * capture client drains the endpoint's packet queue. The objects keep a reference to the `World`
 * and mostly an endpoint index, so a change made by a test shows at the next call. Logged calls
 * are written down before their scripted result is returned. The `World` must outlive the objects
 * and the factory function.
 */
#pragma once
// A scripted Core Audio system made of real, reference-counted COM objects: an enumerator,
// collections, devices, property stores, audio and capture clients and peak meters. A test
// describes the machine in a `World` (endpoints, failures, packets, meter readings), hands the
// backend a factory that makes enumerators over it, and reads back the calls the backend made.
// Every object counts itself in `World::live`, so a test can see that the backend released all
// it was given.
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <oleauto.h>
#include <propidl.h>
#include <propvarutil.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/com_object.h"
#include "wasapi_loopback.h"

namespace fake {

using Microsoft::WRL::ComPtr;

// 0x80070490, what the system answers when a role has no default endpoint.
inline constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);

// The tests fill the members by position, as in `{0, {}, 0, false, S_OK, 2}`, so their order
// matters to every such list and a new member belongs at the end.
struct Packet {
  UINT32 frames = 0;
  std::vector<float> data;  // frames × channels values
  DWORD flags = 0;
  bool null_data = false;  // GetBuffer hands back no data pointer
  HRESULT get_buffer = S_OK;
  // Zero means that no size is scripted and `frames` is reported. With `announced` 2 and `frames`
  // 0 the client is told of two frames and then receives a packet of none.
  UINT32 announced = 0;  // what GetNextPacketSize says, when not `frames`
};

// One scripted answer of a meter. Status and value are independent: a failing reading still
// delivers its value.
struct Reading {
  HRESULT status = S_OK;
  float value = 0.0f;
};

// How the friendly name is answered once the store is open and the read succeeds. A string without
// characters is `Text` with an empty `name`; `Empty` is a value that holds no string at all.
enum class NameKind { Text, Empty, Unconvertible };

// The defaults describe a working stereo endpoint with 32-bit samples at 48 kHz, so a test sets
// only what it wants to differ. Each HRESULT is the answer of one call, and a failing one ends
// that call before anything is handed out.
struct Endpoint {
  std::wstring id;
  HRESULT get_id = S_OK;
  // Friendly name.
  NameKind name_kind = NameKind::Text;
  std::wstring name;
  HRESULT open_store = S_OK;
  HRESULT get_value = S_OK;
  // Audio client.
  HRESULT activate_client = S_OK;
  HRESULT get_mix_format = S_OK;
  // Makes GetMixFormat succeed with a null pointer, as `service_null` does for GetService.
  bool mix_null = false;
  WORD channels = 2;
  DWORD rate = 48000;
  WORD bits = 32;
  HRESULT initialize = S_OK;
  HRESULT get_service = S_OK;
  bool service_null = false;
  HRESULT start = S_OK;
  std::deque<Packet> packets;  // handed out in order by the capture client
  // Peak meter: one reading per GetPeakValue, the last one repeated.
  HRESULT activate_meter = S_OK;
  std::vector<Reading> readings;
  bool gone = false;  // removed: not listed, its clients invalidated
};

// Shared by the test, the capture thread and the fake objects. It holds a mutex and an atomic, so
// it can be neither copied nor moved, and the fakes refer to it in place.
struct World {
  std::mutex mutex;  // guards everything below; the capture thread reads packets
  std::vector<Endpoint> endpoints;
  HRESULT create = S_OK;  // the enumerator factory's answer
  bool create_null = false;
  HRESULT enumerate = S_OK;
  HRESULT count = S_OK;
  // The key is the position in the collection, which differs from the index in `endpoints` once an
  // earlier endpoint is gone: with endpoint 0 gone, position 0 is endpoint 1.
  std::map<UINT, HRESULT> item;  // failures of IMMDeviceCollection::Item by index
  std::optional<std::size_t> default_communications;
  std::optional<std::size_t> default_console;
  HRESULT default_failure = kNotFound;
  bool lost = false;  // the device is gone: every audio client call fails
  HRESULT register_notifications = S_OK;
  std::vector<IMMNotificationClient*> listeners;  // registered and referenced
  std::vector<std::string> calls;
  // Atomic because the fakes' constructors and destructors change it without taking the mutex, and
  // they may run on different threads.
  std::atomic<int> live{0};
  int meter_reads = 0;  // GetPeakValue calls over all meters

  // Takes the mutex, which is not recursive: code that already holds it must append to `calls`
  // itself, as GetBuffer does.
  void log(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Empties the log as it returns it, so a second call yields only what came in between. Tests use
  // this to look at one phase of a capture.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
  // Runs under the mutex because a capture client may be popping the same queue. An `endpoint` out
  // of range throws std::out_of_range.
  void push_packet(std::size_t endpoint, Packet p) {
    std::lock_guard lock(mutex);
    endpoints.at(endpoint).packets.push_back(std::move(p));
  }
  // What the system does when the default endpoint of `role` changes to `index` (on a thread
  // of its own, as the system does).
  void set_default(ERole role, std::optional<std::size_t> index) {
    // The listeners are copied and referenced under the mutex but called after it is freed. A
    // callback that calls into the fakes would otherwise block on the same mutex, and the extra
    // reference keeps a listener alive if it is unregistered meanwhile.
    std::vector<IMMNotificationClient*> to_tell;
    std::wstring id;
    {
      std::lock_guard lock(mutex);
      (role == eCommunications ? default_communications : default_console) = index;
      if (index) id = endpoints.at(*index).id;
      to_tell = listeners;
      for (auto* l : to_tell) l->AddRef();
    }
    // The lambda borrows `id` and `to_tell`, which works because the thread is joined before
    // either goes; the join also means the listeners have returned when this function does.
    // Without an index they get a null identifier: there is no default.
    std::thread([&] {
      for (auto* l : to_tell)
        l->OnDefaultDeviceChanged(eRender, role, index ? id.c_str() : nullptr);
    }).join();
    for (auto* l : to_tell) l->Release();
  }
  // An endpoint removed (`active` false: its clients report AUDCLNT_E_DEVICE_INVALIDATED and it
  // is no longer listed) or back again.
  void set_active(std::size_t index, bool active) {
    std::vector<IMMNotificationClient*> to_tell;
    std::wstring id;
    {
      std::lock_guard lock(mutex);
      // Changed before anyone is told, so a listener that reacts at once already finds the new
      // state. The rest follows the order of `set_default`: notify without the mutex, then
      // release.
      endpoints.at(index).gone = !active;
      id = endpoints.at(index).id;
      to_tell = listeners;
      for (auto* l : to_tell) l->AddRef();
    }
    std::thread([&] {
      for (auto* l : to_tell) {
        l->OnDeviceStateChanged(id.c_str(), active ? DEVICE_STATE_ACTIVE : DEVICE_STATE_UNPLUGGED);
      }
    }).join();
    for (auto* l : to_tell) l->Release();
  }
  std::size_t listener_count() {
    std::lock_guard lock(mutex);
    return listeners.size();
  }
  // Makes an enumerator over this world (the backend's create_enumerator hook).
  std::function<HRESULT(IMMDeviceEnumerator**)> factory();
};

// Eight digits with leading zeros, so 0x20000 becomes `0x00020000`: ten characters and the
// terminator in a buffer of sixteen.
inline std::string hex(unsigned long v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08lX", v);
  return b;
}

inline const char* flow_name(EDataFlow f) {
  return f == eRender ? "eRender" : f == eCapture ? "eCapture" : "eAll";
}
inline const char* role_name(ERole r) {
  return r == eConsole ? "eConsole" : r == eCommunications ? "eCommunications" : "eMultimedia";
}

// IUnknown and reference counting for one interface, each object counted in `World::live`.
// COM objects end themselves on the last Release; `make_com` is the only place they are created.
template <class Interface>
class Object : public base::win::ComObject<Interface> {
 public:
  // The count rises with the object and falls in the destructor, so `live` is back at zero only
  // when no reference to any fake is held.
  explicit Object(World& world) : world_(world) { ++world_.live; }
  ~Object() override { --world_.live; }

 protected:
  World& world_;
};

using base::win::make_com;

// Hands `object` out through an out-pointer, with a reference for the caller.
template <class T, class I>
void hand_out(const ComPtr<T>& object, I** out) {
  *out = object.Get();
  (*out)->AddRef();
}

// Plays the endpoint's queue to the capture loop. GetNextPacketSize only looks at the front,
// GetBuffer removes it, and ReleaseBuffer records the frame count it is given. Asking for the size
// leaves no log entry, so the number of polls does not affect a test that compares calls.
class CaptureClient final : public Object<IAudioCaptureClient> {
 public:
  CaptureClient(World& w, std::size_t index, WORD channels)
      : Object(w), index_(index), channels_(channels) {}
  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
    std::lock_guard lock(world_.mutex);
    // Tested before the queue, so packets queued on a lost endpoint stay there unread.
    if (world_.lost || world_.endpoints[index_].gone) return AUDCLNT_E_DEVICE_INVALIDATED;
    auto& q = world_.endpoints[index_].packets;
    *frames = q.empty() ? 0 : q.front().announced != 0 ? q.front().announced : q.front().frames;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position,
                                      UINT64* qpc) override {
    std::lock_guard lock(world_.mutex);
    // Appended directly because the mutex is already held here; `log` would lock it a second time.
    world_.calls.push_back(std::string("GetBuffer(") + (position ? "pos" : "null") + "," +
                           (qpc ? "qpc" : "null") + ")");
    if (world_.lost || world_.endpoints[index_].gone) return AUDCLNT_E_DEVICE_INVALIDATED;
    auto& q = world_.endpoints[index_].packets;
    if (q.empty()) return AUDCLNT_S_BUFFER_EMPTY;
    // The packet leaves the queue before its status is looked at, so one scripted to fail is used
    // up and the next poll goes on to its successor. Holding it in `current_` keeps the sample
    // memory valid until the next GetBuffer.
    current_ = std::move(q.front());
    q.pop_front();
    if (FAILED(current_.get_buffer)) return current_.get_buffer;
    // Pads short data so that the caller can read all the frames it is told of: 3 stereo frames
    // without data become 6 zeros. Data that is long enough is left alone.
    if (current_.data.size() < std::size_t(current_.frames) * channels_) {
      current_.data.resize(std::size_t(current_.frames) * channels_, 0.0f);
    }
    *data = current_.null_data ? nullptr : reinterpret_cast<BYTE*>(current_.data.data());
    *frames = current_.frames;
    *flags = current_.flags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override {
    world_.log("ReleaseBuffer(" + std::to_string(frames) + ")");
    return world_.lost ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
  }

 private:
  std::size_t index_;
  WORD channels_;
  Packet current_;  // the packet whose data the caller holds until ReleaseBuffer
};

// One activation of an endpoint. GetMixFormat must come before Initialize for the log to say
// `mix`, because `handed_` remembers which block was given out.
class AudioClient final : public Object<IAudioClient> {
 public:
  AudioClient(World& w, std::size_t index) : Object(w), index_(index) {}
  ~AudioClient() override = default;

  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME buffer,
                                       REFERENCE_TIME period, const WAVEFORMATEX* format,
                                       LPCGUID session) override {
    // The pointer is compared first, so fields are read only from the block this client handed
    // out, which the caller must not have freed yet. A caller that alters the checked fields gets
    // the entry `other format`.
    const bool same = format == handed_ && format != nullptr &&
                      format->nChannels == ep().channels && format->nSamplesPerSec == ep().rate &&
                      format->wBitsPerSample == ep().bits &&
                      format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    world_.log(std::string("Initialize(") +
               (mode == AUDCLNT_SHAREMODE_SHARED ? "shared" : "exclusive") + "," + hex(flags) +
               "," + std::to_string(buffer) + "," + std::to_string(period) + "," +
               (same ? "mix" : "other format") + "," + (session ? "session" : "null") + ")");
    return ep().initialize;
  }
  HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*,
                                              WAVEFORMATEX**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
    world_.log("GetMixFormat");
    if (FAILED(ep().get_mix_format)) return ep().get_mix_format;
    if (ep().mix_null) {
      *format = nullptr;
      return S_OK;
    }
    // Allocated with CoTaskMemAlloc because the caller of GetMixFormat owns the block and frees it
    // with CoTaskMemFree; this object keeps only the address.
    auto* f = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
    *f = {};
    f->wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    f->nChannels = ep().channels;
    f->nSamplesPerSec = ep().rate;
    f->wBitsPerSample = ep().bits;
    // Bytes per frame: 2 channels × 32 bits / 8 = 8, which at 48000 Hz makes 384000 bytes per
    // second.
    f->nBlockAlign = static_cast<WORD>(ep().channels * ep().bits / 8);
    f->nAvgBytesPerSec = f->nBlockAlign * ep().rate;
    handed_ = f;
    *format = f;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Start() override {
    world_.log("Start");
    return ep().start;
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    world_.log("Stop");
    return world_.lost ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override {
    // Logged although it is refused, so an attempt at event-driven buffering shows in the call
    // list.
    world_.log("SetEventHandle");
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) override {
    const bool capture = iid == __uuidof(IAudioCaptureClient);
    world_.log(std::string("GetService(") + (capture ? "IAudioCaptureClient" : "other") + ")");
    *out = nullptr;
    if (FAILED(ep().get_service)) return ep().get_service;
    // Success with the slot still null, both for `service_null` and for an interface other than
    // the capture client.
    if (ep().service_null || !capture) return S_OK;
    // The pointer from make_com is a temporary that drops its own reference at the end of the
    // statement; the one added by `hand_out` keeps the object for the caller.
    hand_out(make_com<CaptureClient>(world_, index_, ep().channels),
             reinterpret_cast<IAudioCaptureClient**>(out));
    return S_OK;
  }

 private:
  // Looks the endpoint up on each use, since a stored reference would dangle if `endpoints` grew
  // and moved its elements.
  Endpoint& ep() { return world_.endpoints[index_]; }
  std::size_t index_;
  const WAVEFORMATEX* handed_ = nullptr;
};

// The position in the readings belongs to the object, so each activation starts again at the first
// one.
class Meter final : public Object<IAudioMeterInformation> {
 public:
  Meter(World& w, std::size_t index) : Object(w), index_(index) {}
  HRESULT STDMETHODCALLTYPE GetPeakValue(float* peak) override {
    std::lock_guard lock(world_.mutex);
    const auto& r = world_.endpoints[index_].readings;
    // The empty test comes first because `size() - 1` would wrap round on an empty list. Three
    // readings are read at 0, 1, 2, 2 and so on; with none, each call succeeds with 0.
    const Reading reading = r.empty() ? Reading{} : r[std::min(next_, r.size() - 1)];
    ++next_;
    ++world_.meter_reads;
    *peak = reading.value;  // written even by a failing call: the caller must not use it
    return reading.status;
  }
  HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32, float*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD*) override { return E_NOTIMPL; }

 private:
  std::size_t index_;
  std::size_t next_ = 0;
};

class PropertyStore final : public Object<IPropertyStore> {
 public:
  PropertyStore(World& w, std::size_t index) : Object(w), index_(index) {}
  HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    static const GUID kFmtid = {
        0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}};
    const bool friendly = key.fmtid == kFmtid && key.pid == 14;
    world_.log(std::string("GetValue(") + (friendly ? "FriendlyName" : "other") + ")");
    const Endpoint& e = world_.endpoints[index_];
    if (FAILED(e.get_value)) return e.get_value;
    // A failing read has returned by now and left the caller's value untouched. From here it is a
    // valid empty value, which is also the answer for any key but the friendly name.
    PropVariantInit(value);
    if (!friendly) return S_OK;
    switch (e.name_kind) {
      case NameKind::Text:
        // Allocates a copy of the string, which the caller frees by clearing the value.
        return InitPropVariantFromString(e.name.c_str(), value);
      case NameKind::Empty:
        return S_OK;  // VT_EMPTY
      case NameKind::Unconvertible:
        value->vt = VT_UNKNOWN;  // a value no string conversion accepts
        value->punkVal = nullptr;
        return S_OK;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Commit() override { return E_NOTIMPL; }

 private:
  std::size_t index_;
};

// Makes a new object at each successful call, so two audio clients of one endpoint share its
// packet queue but not the format they handed out.
class Device final : public Object<IMMDevice> {
 public:
  Device(World& w, std::size_t index) : Object(w), index_(index) {}
  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* params,
                                     void** out) override {
    const bool client = iid == __uuidof(IAudioClient);
    const bool meter = iid == __uuidof(IAudioMeterInformation);
    world_.log(std::string("Activate(") +
               (client  ? "IAudioClient"
                : meter ? "IAudioMeterInformation"
                        : "other") +
               "," + (context == CLSCTX_ALL ? "CLSCTX_ALL" : hex(context)) + "," +
               (params ? "params" : "null") + ")");
    *out = nullptr;
    const Endpoint& e = world_.endpoints[index_];
    if (client) {
      // A gone endpoint can still be reached through a default role; the refusal then comes here.
      if (e.gone) return AUDCLNT_E_DEVICE_INVALIDATED;
      if (FAILED(e.activate_client)) return e.activate_client;
      hand_out(make_com<AudioClient>(world_, index_), reinterpret_cast<IAudioClient**>(out));
      return S_OK;
    }
    if (meter) {
      if (FAILED(e.activate_meter)) return e.activate_meter;
      hand_out(make_com<Meter>(world_, index_), reinterpret_cast<IAudioMeterInformation**>(out));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** out) override {
    world_.log(std::string("OpenPropertyStore(") +
               (access == STGM_READ ? "STGM_READ" : hex(access)) + ")");
    *out = nullptr;
    const Endpoint& e = world_.endpoints[index_];
    if (FAILED(e.open_store)) return e.open_store;
    hand_out(make_com<PropertyStore>(world_, index_), out);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    world_.log("GetId(" + std::to_string(index_) + ")");
    const Endpoint& e = world_.endpoints[index_];
    if (FAILED(e.get_id)) return e.get_id;
    // Counts the terminator: `{a}` takes 4 wide characters, 8 bytes. The copy belongs to the
    // caller, who frees it with CoTaskMemFree.
    const std::size_t bytes = (e.id.size() + 1) * sizeof(wchar_t);
    *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    std::memcpy(*id, e.id.c_str(), bytes);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    *state = DEVICE_STATE_ACTIVE;
    return S_OK;
  }

 private:
  std::size_t index_;
};

// Fixes its list of endpoints once, so positions stay stable while endpoints come and go. A Device
// made from it still answers from the endpoint's current script.
class Collection final : public Object<IMMDeviceCollection> {
 public:
  // The endpoints active when the collection was made (removed ones are left out).
  explicit Collection(World& w) : Object(w) {
    std::lock_guard lock(world_.mutex);
    for (std::size_t i = 0; i < world_.endpoints.size(); ++i)
      if (!world_.endpoints[i].gone) active_.push_back(i);
  }
  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    world_.log("GetCount");
    if (FAILED(world_.count)) return world_.count;
    *count = static_cast<UINT>(active_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** out) override {
    world_.log("Item(" + std::to_string(index) + ")");
    *out = nullptr;
    // Scripted failures come before the range check, so a position can be made to fail whether or
    // not it exists.
    if (auto it = world_.item.find(index); it != world_.item.end()) return it->second;
    if (index >= active_.size()) return E_INVALIDARG;
    hand_out(make_com<Device>(world_, active_[index]), out);
    return S_OK;
  }

 private:
  std::vector<std::size_t> active_;
};

class Enumerator final : public Object<IMMDeviceEnumerator> {
 public:
  using Object::Object;
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask,
                                               IMMDeviceCollection** out) override {
    world_.log(std::string("EnumAudioEndpoints(") + flow_name(flow) + "," +
               (mask == DEVICE_STATE_ACTIVE ? "ACTIVE" : hex(mask)) + ")");
    *out = nullptr;
    if (FAILED(world_.enumerate)) return world_.enumerate;
    hand_out(make_com<Collection>(world_), out);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role,
                                                    IMMDevice** out) override {
    world_.log(std::string("GetDefaultAudioEndpoint(") + flow_name(flow) + "," + role_name(role) +
               ")");
    *out = nullptr;
    // eMultimedia has no setting of its own and ends in `default_failure`, like a role without a
    // default.
    const auto& which = role == eCommunications ? world_.default_communications
                        : role == eConsole      ? world_.default_console
                                                : std::optional<std::size_t>{};
    if (!which) return world_.default_failure;
    hand_out(make_com<Device>(world_, *which), out);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    std::lock_guard lock(world_.mutex);
    if (client == nullptr) return E_POINTER;
    if (FAILED(world_.register_notifications)) return world_.register_notifications;
    // The list owns one reference per registration, given back by Unregister. A client registered
    // twice is listed twice and needs two removals.
    client->AddRef();
    world_.listeners.push_back(client);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    std::lock_guard lock(world_.mutex);
    auto it = std::find(world_.listeners.begin(), world_.listeners.end(), client);
    if (it == world_.listeners.end()) return E_INVALIDARG;
    world_.listeners.erase(it);
    client->Release();
    return S_OK;
  }
};

inline std::function<HRESULT(IMMDeviceEnumerator**)> World::factory() {
  return [this](IMMDeviceEnumerator** out) -> HRESULT {
    log("create_enumerator");
    *out = nullptr;
    // Two separate scripts: a failing `create` returns its error, while `create_null` reports
    // success and leaves the slot null.
    if (FAILED(create)) return create;
    if (!create_null) hand_out(make_com<Enumerator>(*this), out);
    return S_OK;
  };
}

}  // namespace fake
