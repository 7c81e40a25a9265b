// WASAPI backend: render endpoints come from the Core Audio device enumerator; a loopback capture
// opens a shared-mode audio client on the endpoint with the loopback flag and polls it; the level
// probe reads each endpoint's peak meter.
//
// Every operation runs on the thread that calls it (a worker or the capture thread), initialises
// COM there in the multithreaded apartment and releases every object it created before it leaves
// the apartment: nothing COM crosses threads and nothing is cached between calls.
#include "wasapi_loopback.h"

#include <oleauto.h>
#include <propvarutil.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "base/win32_text.h"
#include "capture/probe.h"
#include "capture/resample.h"

namespace capture::wasapi {
namespace {

// PKEY_Device_FriendlyName.
constexpr PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// One COM initialisation of the current thread; uninitialised on destruction only when it
// succeeded (a failed initialisation must not be balanced).
class ComApartment {
 public:
  explicit ComApartment(HRESULT status) : status_(status) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(status_)) CoUninitialize();
  }
  HRESULT status() const { return status_; }

 private:
  HRESULT status_;
};

struct CoTaskMemDeleter {
  void operator()(void* p) const { CoTaskMemFree(p); }
};
template <class T>
using CoTaskMemPtr = std::unique_ptr<T, CoTaskMemDeleter>;

// Clears a property value whatever path leaves the scope.
class PropVariantGuard {
 public:
  PropVariantGuard() { PropVariantInit(&value_); }
  PropVariantGuard(const PropVariantGuard&) = delete;
  PropVariantGuard& operator=(const PropVariantGuard&) = delete;
  ~PropVariantGuard() { PropVariantClear(&value_); }
  PROPVARIANT* get() { return &value_; }

 private:
  PROPVARIANT value_;
};

HRESULT create_real_enumerator(IMMDeviceEnumerator** out) {
  return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                          __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(out));
}

std::string failed(std::string_view what, HRESULT status) {
  std::string text(what);
  text += base::win::error_text(status);
  return text;
}

// The endpoint identifier rule: GetId, strict decoding, the system's string freed; no identifier
// when the call fails, the decoding fails or the text is empty.
std::optional<std::string> endpoint_id(IMMDevice* device) {
  LPWSTR raw = nullptr;
  const HRESULT status = device->GetId(&raw);
  CoTaskMemPtr<wchar_t> owned(raw);
  if (FAILED(status) || raw == nullptr) return std::nullopt;
  auto id = base::win::to_utf8_strict(raw);
  if (!id || id->empty()) return std::nullopt;
  return id;
}

// The friendly name is a VT_LPWSTR value; PropVariantToStringAlloc gives its text (and converts
// the other string-like kinds) on every system this runs on, wine included.
std::string friendly_name(IMMDevice* device) {
  ComPtr<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, &store)) || !store) return kSystemOutput;
  PropVariantGuard value;
  if (FAILED(store->GetValue(kFriendlyName, value.get()))) return kSystemOutput;
  PWSTR raw = nullptr;
  const HRESULT status = PropVariantToStringAlloc(*value.get(), &raw);
  CoTaskMemPtr<wchar_t> text(raw);
  std::string name;
  if (SUCCEEDED(status) && raw != nullptr) name = base::win::to_utf8(raw);
  return name.empty() ? std::string(kSystemOutput) : name;
}

// How often a capture whose endpoint is gone looks for one again when no device notification
// told it to.
constexpr std::chrono::milliseconds kReopenPeriod{500};

// Device events from the system, which calls them on a thread of its own: they only raise flags
// that the capture thread reads on its next drain.
class DeviceEvents final : public IMMNotificationClient {
 public:
  explicit DeviceEvents(EDataFlow flow) : flow_(flow) {}

  std::atomic<bool> default_changed{false};
  std::atomic<bool> devices_changed{false};

  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;  // COM lifetime: the last reference ends the object
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
      *out = static_cast<IMMNotificationClient*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    if (flow == flow_ && (role == eCommunications || role == eConsole)) default_changed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return changed(); }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return changed(); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return changed(); }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
    return S_OK;
  }

 private:
  HRESULT changed() {
    devices_changed = true;
    return S_OK;
  }
  EDataFlow flow_;
  std::atomic<ULONG> refs_{1};
};

// One endpoint's running loopback client.
struct Source {
  ComPtr<IMMDevice> device;  // kept to tell whether a new default is another endpoint
  ComPtr<IAudioClient> client;
  ComPtr<IAudioCaptureClient> capture;
  unsigned channels = 0;
  double rate = 0.0;

  Source() = default;
  Source(Source&&) = default;
  Source& operator=(Source&&) = default;
  ~Source() {
    if (client) client->Stop();  // result ignored: the endpoint may be gone
  }
};

// Activates, checks and starts a loopback client on `device`, or returns the failure text.
Result<Source> open_source(IMMDevice* device, const Hooks& hooks);

// The endpoint to capture: the one whose identifier is `target`, or (without one) the default of
// the communications role, then of the console role. Failure texts as a capture start reports
// them; a target that names no active endpoint gives no device and no error.
Result<ComPtr<IMMDevice>> find_endpoint(IMMDeviceEnumerator* enumerator, const Hooks& hooks,
                                        const std::optional<std::string>& target);

// A capture opened on the capture thread, that keeps up with the desk:
// - following (no target, or one that named no endpoint at start): when the system's default
//   changes, the capture moves to the new default;
// - targeted: when the endpoint goes (AUDCLNT_E_DEVICE_INVALIDATED) the capture is silent, and
//   resumes when an endpoint with the same identifier is active again.
// A new endpoint whose mix rate differs is converted to the rate the capture started with. Holds
// the apartment of its thread, so the audio objects (declared after it) go before COM does.
class WasapiStream final : public CaptureStream {
 public:
  WasapiStream(std::unique_ptr<ComApartment> apartment, const Hooks& hooks,
               ComPtr<IMMDeviceEnumerator> enumerator, Source source,
               std::optional<std::string> target)
      : apartment_(std::move(apartment)),
        hooks_(hooks),
        enumerator_(std::move(enumerator)),
        target_(std::move(target)),
        rate_(source.rate) {
    source_ = std::move(source);
    events_.Attach(new DeviceEvents(hooks_.flow));
    // Without notifications the capture still finds a lost endpoint again by looking for it.
    registered_ = SUCCEEDED(enumerator_->RegisterEndpointNotificationCallback(events_.Get()));
  }

  ~WasapiStream() override {
    source_.reset();
    if (registered_) enumerator_->UnregisterEndpointNotificationCallback(events_.Get());
  }

  double sample_rate() const override { return rate_; }

  void drain(SampleBuffer& out) override {
    const bool moved = !target_ && events_->default_changed.exchange(false);
    const bool appeared = events_->devices_changed.exchange(false);
    if (moved || (!source_ && (appeared || Clock::now() >= retry_at_))) reopen();
    if (!source_) return;
    for (;;) {
      UINT32 next = 0;
      HRESULT hr = source_->capture->GetNextPacketSize(&next);
      if (SUCCEEDED(hr) && next == 0) return;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      if (SUCCEEDED(hr)) hr = source_->capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
        // The endpoint is gone (or changed its format): silent until one is found again.
        drop_source();
        return;
      }
      if (FAILED(hr)) return;
      if (frames > 0) append(out, reinterpret_cast<const float*>(data), frames, flags);
      source_->capture->ReleaseBuffer(frames);  // result ignored
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void append(SampleBuffer& out, const float* data, UINT32 frames, DWORD flags) {
    // The first packet of an endpoint that replaced another: the time between them is missing.
    if (std::exchange(broke_, false)) out.mark_break();
    const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
    if (source_->rate == rate_) {
      out.append_packet(data, frames, source_->channels, silent);
      return;
    }
    // Another rate than the capture's: mono first, then converted to the capture's rate.
    SampleBuffer mono;
    mono.append_packet(data, frames, source_->channels, silent);
    mono.drain_into(mono_);
    converted_.clear();
    converter_->process(mono_, converted_);
    out.append_packet(converted_.data(), converted_.size(), 1, false);
  }

  // Finds the endpoint to capture now and opens it, unless it is the one already open.
  void reopen() {
    retry_at_ = Clock::now() + kReopenPeriod;
    auto device = find_endpoint(enumerator_.Get(), hooks_, target_);
    if (!device || !*device) return;
    if (source_) {
      const auto id = endpoint_id(device->Get());
      if (id && id == endpoint_id(source_->device.Get())) return;
    }
    drop_source();
    auto opened = open_source(device->Get(), hooks_);
    if (!opened) return;
    source_ = std::move(*opened);
    if (source_->rate != rate_) {
      converter_.emplace(source_->rate, rate_);
      mono_.reserve(4096);
    }
  }

  void drop_source() {
    broke_ = broke_ || source_.has_value();
    source_.reset();
  }

  std::unique_ptr<ComApartment> apartment_;
  Hooks hooks_;
  ComPtr<IMMDeviceEnumerator> enumerator_;
  ComPtr<DeviceEvents> events_;
  bool registered_ = false;
  std::optional<std::string> target_;  // absent while following the default
  double rate_;                        // the capture's rate, fixed at start
  std::optional<Source> source_;       // absent while no endpoint is open
  Clock::time_point retry_at_{};
  bool broke_ = false;  // an endpoint was dropped; the next one's first packet follows a break
  std::optional<LinearResampler> converter_;
  std::vector<float> mono_;
  std::vector<float> converted_;
};

}  // namespace

WasapiBackend::WasapiBackend() : WasapiBackend(Hooks{}) {}

WasapiBackend::WasapiBackend(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.create_enumerator) hooks_.create_enumerator = create_real_enumerator;
}

std::vector<TapTarget> WasapiBackend::list_endpoints() {
  ComApartment apartment(hooks_.initialize_com());
  if (FAILED(apartment.status())) return {};
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(hooks_.create_enumerator(&enumerator)) || !enumerator) return {};

  // The mark follows the communications role only; the console role is not consulted here.
  std::optional<std::string> default_id;
  {
    ComPtr<IMMDevice> device;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(hooks_.flow, eCommunications, &device)) &&
        device) {
      default_id = endpoint_id(device.Get());
    }
  }

  ComPtr<IMMDeviceCollection> collection;
  if (FAILED(enumerator->EnumAudioEndpoints(hooks_.flow, DEVICE_STATE_ACTIVE, &collection)) ||
      !collection) {
    return {};
  }
  UINT count = 0;
  if (FAILED(collection->GetCount(&count))) return {};

  std::vector<TapTarget> targets;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(collection->Item(i, &device)) || !device) continue;
    auto id = endpoint_id(device.Get());
    if (!id) continue;
    TapTarget target;
    target.name = friendly_name(device.Get());
    target.is_default = default_id && *default_id == *id;
    target.id = std::move(*id);
    targets.push_back(std::move(target));
  }
  return targets;
}

std::vector<TapLevel> WasapiBackend::probe_levels(std::chrono::milliseconds length) {
  ComApartment apartment(hooks_.initialize_com());
  if (FAILED(apartment.status())) return {};
  ComPtr<IMMDeviceEnumerator> enumerator;
  if (FAILED(hooks_.create_enumerator(&enumerator)) || !enumerator) return {};
  ComPtr<IMMDeviceCollection> collection;
  if (FAILED(enumerator->EnumAudioEndpoints(hooks_.flow, DEVICE_STATE_ACTIVE, &collection)) ||
      !collection) {
    return {};
  }
  UINT count = 0;
  if (FAILED(collection->GetCount(&count))) count = 0;  // probes nothing, for the full length

  struct Meter {
    std::string id;
    ComPtr<IAudioMeterInformation> meter;
    float peak = 0.0f;
  };
  std::vector<Meter> meters;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    if (FAILED(collection->Item(i, &device)) || !device) continue;
    auto id = endpoint_id(device.Get());
    if (!id) continue;
    ComPtr<IAudioMeterInformation> meter;
    if (FAILED(device->Activate(__uuidof(IAudioMeterInformation), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(meter.GetAddressOf()))) ||
        !meter) {
      continue;
    }
    meters.push_back({std::move(*id), std::move(meter)});
  }

  const int sweeps = probe_sweeps(length);
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    for (auto& m : meters) {
      float value = 0.0f;
      if (FAILED(m.meter->GetPeakValue(&value))) value = 0.0f;
      if (value > m.peak) m.peak = value;  // false for NaN: a NaN never becomes the peak
    }
    std::this_thread::sleep_for(kProbeSweepPeriod);
  }

  std::vector<TapLevel> levels;
  levels.reserve(meters.size());
  for (auto& m : meters) levels.push_back({std::move(m.id), m.peak});
  meters.clear();  // meters released before the collection, the enumerator and the apartment
  return levels;
}

namespace {

Result<ComPtr<IMMDevice>> find_endpoint(IMMDeviceEnumerator* enumerator, const Hooks& hooks,
                                        const std::optional<std::string>& target) {
  ComPtr<IMMDevice> device;
  if (target) {
    ComPtr<IMMDeviceCollection> collection;
    HRESULT hr = enumerator->EnumAudioEndpoints(hooks.flow, DEVICE_STATE_ACTIVE, &collection);
    if (FAILED(hr) || !collection) return fail(failed(kNoMatchingEndpoint, FAILED(hr) ? hr : 0));
    UINT count = 0;
    if (hr = collection->GetCount(&count); FAILED(hr)) return fail(failed(kNoMatchingEndpoint, hr));
    for (UINT i = 0; i < count; ++i) {
      ComPtr<IMMDevice> candidate;
      hr = collection->Item(i, &candidate);
      if (FAILED(hr) || !candidate) return fail(failed(kNoMatchingEndpoint, FAILED(hr) ? hr : 0));
      auto id = endpoint_id(candidate.Get());
      if (id && *id == *target) return candidate;
    }
    return device;  // no match
  }
  HRESULT hr = enumerator->GetDefaultAudioEndpoint(hooks.flow, eCommunications, &device);
  if (FAILED(hr) || !device) {
    device.Reset();
    hr = enumerator->GetDefaultAudioEndpoint(hooks.flow, eConsole, &device);
    if (FAILED(hr) || !device) return fail(failed(kNoMatchingEndpoint, FAILED(hr) ? hr : 0));
  }
  return device;
}

Result<Source> open_source(IMMDevice* device, const Hooks& hooks) {
  Source source;
  HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(source.client.GetAddressOf()));
  if (FAILED(hr) || !source.client) {
    source.client.Reset();
    return fail(failed(kActivateFailed, FAILED(hr) ? hr : 0));
  }
  // Until the client has started, releasing it must not stop it.
  auto abandon = [&source](std::string text) -> Result<Source> {
    source.capture.Reset();
    source.client.Reset();
    return fail(std::move(text));
  };

  WAVEFORMATEX* raw_format = nullptr;
  hr = source.client->GetMixFormat(&raw_format);
  CoTaskMemPtr<WAVEFORMATEX> format(raw_format);
  if (FAILED(hr)) return abandon(failed(kGetMixFormatFailed, hr));
  if (!format) return abandon(std::string(kMixFormatNull));
  const UINT32 channels = format->nChannels;
  const DWORD rate = format->nSamplesPerSec;
  if (channels == 0 || rate == 0) {
    return abandon(std::string(kUnexpectedMixFormat) + std::to_string(channels) + " ch, " +
                   std::to_string(rate) + " Hz");
  }
  if (format->wBitsPerSample != 32) {
    return abandon(std::string(kExpectedFloat) + std::to_string(format->wBitsPerSample) + "-bit");
  }
  hr = source.client->Initialize(AUDCLNT_SHAREMODE_SHARED, hooks.stream_flags, kBufferDuration, 0,
                                 format.get(), nullptr);
  format.reset();
  if (FAILED(hr)) return abandon(failed(kInitializeFailed, hr));

  hr = source.client->GetService(__uuidof(IAudioCaptureClient),
                                 reinterpret_cast<void**>(source.capture.GetAddressOf()));
  if (FAILED(hr) || !source.capture) return abandon(failed(kGetServiceFailed, FAILED(hr) ? hr : 0));

  if (hr = source.client->Start(); FAILED(hr)) return abandon(failed(kStartFailed, hr));
  source.channels = channels;
  source.rate = static_cast<double>(rate);
  source.device = device;
  return source;
}

}  // namespace

Result<std::unique_ptr<CaptureStream>> WasapiBackend::open_loopback(
    const std::optional<std::string>& target) {
  auto apartment = std::make_unique<ComApartment>(hooks_.initialize_com());
  if (FAILED(apartment->status())) {
    // COM is not uninitialised after a failed initialisation.
    return fail(std::string(kCoInitializeFailed) + "HRESULT(" +
                base::win::hresult_hex(apartment->status()) + ")");
  }

  ComPtr<IMMDeviceEnumerator> enumerator;
  if (const HRESULT hr = hooks_.create_enumerator(&enumerator); FAILED(hr) || !enumerator) {
    return fail(failed(kCreateEnumeratorFailed, FAILED(hr) ? hr : S_OK));
  }
  auto device = find_endpoint(enumerator.Get(), hooks_, target);
  if (!device) return fail(std::move(device.error()));
  // A target that named no endpoint: the default, as without a target, and followed as such.
  const bool targeted = static_cast<bool>(*device);
  if (!targeted) {
    device = find_endpoint(enumerator.Get(), hooks_, std::nullopt);
    if (!device) return fail(std::move(device.error()));
  }
  auto source = open_source(device->Get(), hooks_);
  device->Reset();
  if (!source) return fail(std::move(source.error()));
  // The enumerator stays: it brings the device notifications the capture follows.
  return std::make_unique<WasapiStream>(std::move(apartment), hooks_, std::move(enumerator),
                                        std::move(*source),
                                        targeted ? target : std::optional<std::string>());
}

}  // namespace capture::wasapi

namespace capture {

Backend& system_backend() {
  static wasapi::WasapiBackend backend;
  return backend;
}

}  // namespace capture
