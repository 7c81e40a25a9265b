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

#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "capture/probe.h"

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
  text += os_error_text(status);
  return text;
}

// The endpoint identifier rule: GetId, strict decoding, the system's string freed; no identifier
// when the call fails, the decoding fails or the text is empty.
std::optional<std::string> endpoint_id(IMMDevice* device) {
  LPWSTR raw = nullptr;
  const HRESULT status = device->GetId(&raw);
  CoTaskMemPtr<wchar_t> owned(raw);
  if (FAILED(status) || raw == nullptr) return std::nullopt;
  auto id = utf8_strict(raw);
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
  if (SUCCEEDED(status) && raw != nullptr) name = utf8_lossy(raw);
  return name.empty() ? std::string(kSystemOutput) : name;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Decodes `text`; each unpaired surrogate goes to `bad` (which returns false to give up).
template <class OnBad>
bool decode_utf16(std::wstring_view text, std::string& out, OnBad bad) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(text[i]);
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.size()) {
      const char32_t next = static_cast<char16_t>(text[i + 1]);
      if (next >= 0xdc00 && next <= 0xdfff) {
        append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00));
        ++i;
        continue;
      }
    }
    if (unit >= 0xd800 && unit <= 0xdfff) {
      if (!bad(out)) return false;
      continue;
    }
    append_utf8(out, unit);
  }
  return true;
}

// A capture opened on the capture thread. Holds the apartment of that thread, so the audio
// objects (declared after it) are released before COM is uninitialised.
class WasapiStream final : public CaptureStream {
 public:
  WasapiStream(std::unique_ptr<ComApartment> apartment, ComPtr<IAudioClient> client,
               ComPtr<IAudioCaptureClient> capture, unsigned channels, double rate)
      : apartment_(std::move(apartment)),
        client_(std::move(client)),
        capture_(std::move(capture)),
        channels_(channels),
        rate_(rate) {}

  ~WasapiStream() override {
    client_->Stop();  // result ignored: the endpoint may be gone
    capture_.Reset();
    client_.Reset();
  }

  double sample_rate() const override { return rate_; }

  void drain(SampleBuffer& out) override {
    for (;;) {
      UINT32 next = 0;
      if (FAILED(capture_->GetNextPacketSize(&next)) || next == 0) return;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      if (FAILED(capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) return;
      if (frames > 0) {
        out.append_packet(reinterpret_cast<const float*>(data), frames, channels_,
                          (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
      }
      capture_->ReleaseBuffer(frames);  // result ignored
    }
  }

 private:
  std::unique_ptr<ComApartment> apartment_;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  unsigned channels_;
  double rate_;
};

}  // namespace

std::string hresult_hex(HRESULT status) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(status));
  return buffer;
}

std::string os_error_text(HRESULT status) {
  wchar_t* raw = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(raw, &LocalFree);
  std::wstring_view message =
      length > 0 && raw != nullptr ? std::wstring_view(raw, length) : std::wstring_view();
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.remove_suffix(1);
  }
  if (message.empty()) return hresult_hex(status);
  return utf8_lossy(message) + " (" + hresult_hex(status) + ")";
}

std::optional<std::string> utf8_strict(std::wstring_view text) {
  std::string out;
  if (!decode_utf16(text, out, [](std::string&) { return false; })) return std::nullopt;
  return out;
}

std::string utf8_lossy(std::wstring_view text) {
  std::string out;
  decode_utf16(text, out, [](std::string& o) {
    append_utf8(o, 0xfffd);
    return true;
  });
  return out;
}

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

Result<std::unique_ptr<CaptureStream>> WasapiBackend::open_loopback(
    const std::optional<std::string>& target) {
  auto apartment = std::make_unique<ComApartment>(hooks_.initialize_com());
  if (FAILED(apartment->status())) {
    // COM is not uninitialised after a failed initialisation.
    return fail(std::string(kCoInitializeFailed) + "HRESULT(" + hresult_hex(apartment->status()) +
                ")");
  }

  ComPtr<IAudioClient> client;
  ComPtr<IAudioCaptureClient> capture;
  UINT32 channels = 0;
  DWORD rate = 0;
  {
    // The enumerator and the endpoint live only through the set-up.
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (const HRESULT hr = hooks_.create_enumerator(&enumerator); FAILED(hr) || !enumerator) {
      return fail(failed(kCreateEnumeratorFailed, FAILED(hr) ? hr : S_OK));
    }

    ComPtr<IMMDevice> device;
    if (target) {
      ComPtr<IMMDeviceCollection> collection;
      HRESULT hr = enumerator->EnumAudioEndpoints(hooks_.flow, DEVICE_STATE_ACTIVE, &collection);
      if (FAILED(hr) || !collection) return fail(failed(kNoMatchingEndpoint, FAILED(hr) ? hr : 0));
      UINT count = 0;
      if (hr = collection->GetCount(&count); FAILED(hr)) {
        return fail(failed(kNoMatchingEndpoint, hr));
      }
      for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> candidate;
        hr = collection->Item(i, &candidate);
        if (FAILED(hr) || !candidate) return fail(failed(kNoMatchingEndpoint, FAILED(hr) ? hr : 0));
        auto id = endpoint_id(candidate.Get());
        if (id && *id == *target) {
          device = std::move(candidate);
          break;
        }
      }
      // No match: the default endpoint, as without a target.
    }
    if (!device) {
      HRESULT hr = enumerator->GetDefaultAudioEndpoint(hooks_.flow, eCommunications, &device);
      if (FAILED(hr) || !device) {
        device.Reset();
        hr = enumerator->GetDefaultAudioEndpoint(hooks_.flow, eConsole, &device);
        if (FAILED(hr) || !device) return fail(failed(kNoMatchingEndpoint, FAILED(hr) ? hr : 0));
      }
    }

    HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                  reinterpret_cast<void**>(client.GetAddressOf()));
    if (FAILED(hr) || !client) return fail(failed(kActivateFailed, FAILED(hr) ? hr : 0));

    WAVEFORMATEX* raw_format = nullptr;
    hr = client->GetMixFormat(&raw_format);
    CoTaskMemPtr<WAVEFORMATEX> format(raw_format);
    if (FAILED(hr)) return fail(failed(kGetMixFormatFailed, hr));
    if (!format) return fail(std::string(kMixFormatNull));
    channels = format->nChannels;
    rate = format->nSamplesPerSec;
    if (channels == 0 || rate == 0) {
      return fail(std::string(kUnexpectedMixFormat) + std::to_string(channels) + " ch, " +
                  std::to_string(rate) + " Hz");
    }
    if (format->wBitsPerSample != 32) {
      return fail(std::string(kExpectedFloat) + std::to_string(format->wBitsPerSample) + "-bit");
    }
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, hooks_.stream_flags, kBufferDuration, 0,
                            format.get(), nullptr);
    format.reset();
    if (FAILED(hr)) return fail(failed(kInitializeFailed, hr));

    hr = client->GetService(__uuidof(IAudioCaptureClient),
                            reinterpret_cast<void**>(capture.GetAddressOf()));
    if (FAILED(hr) || !capture) return fail(failed(kGetServiceFailed, FAILED(hr) ? hr : 0));

    if (hr = client->Start(); FAILED(hr)) return fail(failed(kStartFailed, hr));
  }

  return std::make_unique<WasapiStream>(std::move(apartment), std::move(client), std::move(capture),
                                        channels, static_cast<double>(rate));
}

}  // namespace capture::wasapi

namespace capture {

Backend& system_backend() {
  static wasapi::WasapiBackend backend;
  return backend;
}

}  // namespace capture
