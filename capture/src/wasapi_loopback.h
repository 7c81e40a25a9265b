#pragma once
// The WASAPI backend of the capture library (Core Audio device enumeration, shared-mode loopback
// capture, endpoint peak meters). Private to the capture library; the Windows tests reach it here
// to hand in fake device enumerators.
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <wrl/client.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture/backend.h"

// mingw-w64's endpointvolume.h only forward-declares the endpoint peak meter.
MIDL_INTERFACE("C02216F6-8C67-4B5B-9D00-D008E73E0064")
IAudioMeterInformation : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetPeakValue(float* peak) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMeteringChannelCount(UINT * count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetChannelsPeakValues(UINT32 count, float* peaks) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD * mask) = 0;
};
__CRT_UUID_DECL(IAudioMeterInformation, 0xc02216f6, 0x8c67, 0x4b5b, 0x9d, 0x00, 0xd0, 0x08, 0xe7,
                0x3e, 0x00, 0x64)

namespace capture::wasapi {

using Microsoft::WRL::ComPtr;

// Start failure texts; a failed call reads "<call> failed: " + base::win::error_text(status).
inline constexpr std::string_view kCoInitializeFailed = "CoInitializeEx failed: ";
inline constexpr std::string_view kCreateEnumeratorFailed =
    "CoCreateInstance(MMDeviceEnumerator) failed: ";
inline constexpr std::string_view kNoMatchingEndpoint = "no matching render endpoint: ";
inline constexpr std::string_view kActivateFailed = "IMMDevice::Activate(IAudioClient) failed: ";
inline constexpr std::string_view kGetMixFormatFailed = "GetMixFormat failed: ";
inline constexpr std::string_view kMixFormatNull = "GetMixFormat returned null";
inline constexpr std::string_view kUnexpectedMixFormat = "unexpected mix format: ";
inline constexpr std::string_view kExpectedFloat = "expected 32-bit float mix format, got ";
inline constexpr std::string_view kInitializeFailed = "IAudioClient::Initialize(loopback) failed: ";
inline constexpr std::string_view kGetServiceFailed = "GetService(IAudioCaptureClient) failed: ";
inline constexpr std::string_view kStartFailed = "IAudioClient::Start failed: ";

// The engine buffer of a loopback stream: 200 ms in 100-nanosecond units.
inline constexpr REFERENCE_TIME kBufferDuration = 2'000'000;

// Where the backend meets the system. The defaults are the real calls; tests replace the
// enumerator with fakes, and the integration tests may capture a capture endpoint without the
// loopback flag (wine implements no loopback).
struct Hooks {
  // COM initialisation of the calling thread.
  std::function<HRESULT()> initialize_com = [] {
    return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  };
  // CoCreateInstance(CLSID_MMDeviceEnumerator, no outer, CLSCTX_ALL, IMMDeviceEnumerator).
  std::function<HRESULT(IMMDeviceEnumerator**)> create_enumerator;
  // Data flow of the endpoints the backend lists, probes and captures.
  EDataFlow flow = eRender;
  // Stream flags of the capture's Initialize.
  DWORD stream_flags = AUDCLNT_STREAMFLAGS_LOOPBACK;
};

class WasapiBackend final : public Backend {
 public:
  WasapiBackend();
  explicit WasapiBackend(Hooks hooks);

  std::vector<TapTarget> list_endpoints() override;
  std::vector<TapLevel> probe_levels(std::chrono::milliseconds length) override;
  Result<std::unique_ptr<CaptureStream>> open_loopback(
      const std::optional<std::string>& target) override;

 private:
  Hooks hooks_;
};

}  // namespace capture::wasapi
