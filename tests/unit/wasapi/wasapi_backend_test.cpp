// The WASAPI backend against a scripted Core Audio system (fake_com.h): the catalogue, the
// loopback start with every failure text, endpoint selection, the packet loop and the level
// probe, each checked for the calls it makes and for releasing every object it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "base/win32_text.h"
#include "capture/frame.h"
#include "capture/loopback.h"
#include "capture/probe.h"
#include "fake_com.h"

namespace {

using base::win::error_text;
using capture::LoopbackCapture;
using capture::SampleBuffer;
using capture::TapLevel;
using capture::TapTarget;
using capture::wasapi::WasapiBackend;
using fake::Endpoint;
using fake::NameKind;
using fake::Packet;
using fake::Reading;
using fake::World;
using namespace std::chrono_literals;

// Only identity, name and rate are given; the other fields keep their working defaults. The rate
// doubles as a mark by which a test can tell which endpoint was opened.
Endpoint endpoint(std::wstring id, std::wstring name, DWORD rate = 48000) {
  Endpoint e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.rate = rate;
  return e;
}

// Two endpoints; the second is the communications default, the first the console default.
void two_endpoints(World& w) {
  w.endpoints = {endpoint(L"{0.0.0.00000000}.{aaaa}", L"Speakers", 48000),
                 endpoint(L"{0.0.0.00000000}.{bbbb}", L"Headset", 44100)};
  // The two roles point at different endpoints, so a test can see which role was consulted: rate
  // 44100 means communications, 48000 means console.
  w.default_communications = 1;
  w.default_console = 0;
}

// The hook refers to `w`, so the World must outlive the backend. The tests declare it first, which
// makes it the last to be destroyed.
WasapiBackend backend_for(World& w) {
  capture::wasapi::Hooks hooks;
  hooks.create_enumerator = w.factory();
  return WasapiBackend(hooks);
}

// ---------------------------------------------------------------------------------------------
// Catalogue

struct CatalogueCase {
  const char* name;
  // Receives a fresh, empty World, so a case without setup has no endpoints and no defaults.
  std::function<void(World&)> setup;
  // Identifier, name and default mark in UTF-8, compared in order. An empty list stands for an
  // empty machine as well as for a failure, because the catalogue reports no error text.
  std::vector<TapTarget> want;
};

// Each case builds its own World, so scripted failures cannot leak from one to the next.
TEST(WasapiCatalogue, FailureTableAndEdgeCases) {
  const std::string a = "{0.0.0.00000000}.{aaaa}", b = "{0.0.0.00000000}.{bbbb}";
  const CatalogueCase cases[] = {
      {"two endpoints, communications default marked",
       two_endpoints,
       {{a, "Speakers", false}, {b, "Headset", true}}},
      {"no endpoints", [](World&) {}, {}},
      {"no communications default: the console one is not consulted",
       [](World& w) {
         two_endpoints(w);
         // Endpoint 0 is still the console default here, yet neither entry may carry the mark.
         w.default_communications.reset();
       },
       {{a, "Speakers", false}, {b, "Headset", false}}},
      {"default without identifier",
       [](World& w) {
         two_endpoints(w);
         // The extra endpoint gets index 2 and becomes the default. Its empty identifier keeps it
         // out of the list and must not mark another entry either.
         w.endpoints.push_back(endpoint(L"", L"Ghost"));
         w.default_communications = 2;
       },
       {{a, "Speakers", false}, {b, "Headset", false}}},
      {"enumerator cannot be created",
       [](World& w) {
         two_endpoints(w);
         w.create = REGDB_E_CLASSNOTREG;
       },
       {}},
      {"enumerator created as null",
       [](World& w) {
         two_endpoints(w);
         // The factory answers S_OK with a null pointer, so the backend has to test the pointer as
         // well as the status.
         w.create_null = true;
       },
       {}},
      {"enumeration fails",
       [](World& w) {
         two_endpoints(w);
         w.enumerate = E_OUTOFMEMORY;
       },
       {}},
      {"count fails",
       [](World& w) {
         two_endpoints(w);
         w.count = E_FAIL;
       },
       {}},
      {"one item fails",
       [](World& w) {
         two_endpoints(w);
         // Only position 0 fails. The second endpoint must still be listed and keep its mark, so
         // one bad item does not end the walk.
         w.item[0] = E_INVALIDARG;
       },
       {{b, "Headset", true}}},
      {"GetId fails, empty id, unpaired surrogate",
       [](World& w) {
         two_endpoints(w);
         // Three ways to have no usable identifier: the call fails, the text is empty, or it ends
         // in a high surrogate without its partner. Only endpoint 1 remains.
         w.endpoints[0].get_id = E_OUTOFMEMORY;
         w.endpoints.push_back(endpoint(L"", L"Empty"));
         w.endpoints.push_back(endpoint(std::wstring{L'x', wchar_t(0xd800)}, L"Broken"));
       },
       {{b, "Headset", true}}},
      {"ids differing only in case are different",
       [](World& w) {
         // The default is `{abc}`; a comparison that ignored case would mark both entries.
         w.endpoints = {endpoint(L"{ABC}", L"Upper"), endpoint(L"{abc}", L"Lower")};
         w.default_communications = 1;
       },
       {{"{ABC}", "Upper", false}, {"{abc}", "Lower", true}}},
      {"duplicates kept in enumeration order",
       [](World& w) {
         w.endpoints = {endpoint(L"{same}", L"One"), endpoint(L"{same}", L"Two")};
         // The default is the second endpoint, but the mark is decided by identifier, so both
         // entries with `{same}` carry it.
         w.default_communications = 1;
       },
       {{"{same}", "One", true}, {"{same}", "Two", true}}},
      {"unusable names become System output",
       [](World& w) {
         w.endpoints = {endpoint(L"{1}", L""), endpoint(L"{2}", L"x"), endpoint(L"{3}", L"x"),
                        endpoint(L"{4}", L"x"), endpoint(L"{5}", L"x")};
         // The first endpoint has an empty string as its name. The others fail at later or earlier
         // stages: a value without a string, one that cannot be converted, a store that does not
         // open and a value that cannot be read.
         w.endpoints[1].name_kind = NameKind::Empty;
         w.endpoints[2].name_kind = NameKind::Unconvertible;
         w.endpoints[3].open_store = E_ACCESSDENIED;
         w.endpoints[4].get_value = E_FAIL;
       },
       {{"{1}", "System output", false},
        {"{2}", "System output", false},
        {"{3}", "System output", false},
        {"{4}", "System output", false},
        {"{5}", "System output", false}}},
      {"names used unchanged, undecodable units replaced",
       [](World& w) {
         // Outer spaces stay, and U+00AE becomes the bytes c2 ae. A lone 0xdc00 turns into U+FFFD,
         // ef bf bd, while the pair 0xd83c 0xdfa7 is one character, U+1F3A7, or f0 9f 8e a7. The
         // expected literal is split before `B` because the compiler would otherwise read that
         // letter as another hex digit of the escape.
         w.endpoints = {endpoint(L"{1}", L"  Speakers (Realtek\u00ae Audio) "),
                        endpoint(L"{2}", std::wstring{L'A', wchar_t(0xdc00), L'B'}),
                        endpoint(L"{3}", std::wstring{wchar_t(0xd83c), wchar_t(0xdfa7), L'!'})};
       },
       {{"{1}", "  Speakers (Realtek\xc2\xae Audio) ", false},
        {"{2}",
         "A\xef\xbf\xbd"
         "B",
         false},
        {"{3}", "\xf0\x9f\x8e\xa7!", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    c.setup(world);
    auto backend = backend_for(world);
    EXPECT_EQ(backend.list_endpoints(), c.want);
    // Checked while the backend still exists, so it may not keep any COM object between two calls
    // either.
    EXPECT_EQ(world.live, 0) << "COM objects left unreleased";
  }
}

TEST(WasapiCatalogue, CallsAndArguments) {
  World world;
  two_endpoints(world);
  auto backend = backend_for(world);
  // Through the portable entry, which runs it on a worker thread of its own.
  EXPECT_EQ(capture::list_endpoints(backend).size(), 2u);
  // The default's identifier is read before the enumeration, and each item is then asked for its
  // identifier and its name in turn. `Item` shows the position in the collection and `GetId` the
  // endpoint index; they agree here because no endpoint is gone.
  const std::vector<std::string> want = {
      "create_enumerator",
      "GetDefaultAudioEndpoint(eRender,eCommunications)",
      "GetId(1)",
      "EnumAudioEndpoints(eRender,ACTIVE)",
      "GetCount",
      "Item(0)",
      "GetId(0)",
      "OpenPropertyStore(STGM_READ)",
      "GetValue(FriendlyName)",
      "Item(1)",
      "GetId(1)",
      "OpenPropertyStore(STGM_READ)",
      "GetValue(FriendlyName)",
  };
  EXPECT_EQ(world.take_calls(), want);
  EXPECT_EQ(world.live, 0);
}

// ---------------------------------------------------------------------------------------------
// COM initialisation, with the real CoInitializeEx

// Runs `f` on a fresh thread whose COM state is set up by `prepare`, and returns what
// CoGetApartmentType says afterwards about that thread.
HRESULT apartment_after(const std::function<void()>& prepare, const std::function<void()>& f,
                        APTTYPE* type) {
  // Starts as a failure, so it can only become S_OK if the thread got as far as the query.
  HRESULT status = E_FAIL;
  std::thread t([&] {
    prepare();
    f();
    APTTYPEQUALIFIER qualifier;
    status = CoGetApartmentType(type, &qualifier);
  });
  // The lambda writes through references to `status` and `type`; the join ends those writes before
  // the caller reads them.
  t.join();
  return status;
}

// A CoInitializeEx that fails must not be followed by CoUninitialize. The extra call would close
// the apartment the thread had opened for itself, which the query after each operation would show.
TEST(WasapiApartment, FailedInitialisationIsNotBalanced) {
  World world;
  two_endpoints(world);
  WasapiBackend backend(capture::wasapi::Hooks{.create_enumerator = world.factory()});
  // A thread already in a single-threaded apartment cannot enter the multithreaded one.
  const auto single = [] { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); };
  // A zeroed APTTYPE equals APTTYPE_STA, so the type checks mean something only together with the
  // S_OK check that the query has written it.
  APTTYPE type{};

  // Starts with an entry so that an empty list afterwards proves the call returned one.
  std::vector<TapTarget> targets{{"x", "y", false}};
  EXPECT_EQ(apartment_after(
                single, [&] { targets = backend.list_endpoints(); }, &type),
            S_OK);
  EXPECT_TRUE(targets.empty());
  // Both values count as success: the first single-threaded apartment of a process is reported as
  // the main one, and whether this thread has it depends on what ran before.
  EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA)
      << "the thread's own initialisation was undone";

  std::vector<TapLevel> levels{{"x", 1.0f}};
  EXPECT_EQ(apartment_after(
                single, [&] { levels = backend.probe_levels(100ms); }, &type),
            S_OK);
  EXPECT_TRUE(levels.empty());
  EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA);

  std::string error;
  EXPECT_EQ(apartment_after(
                single,
                [&] {
                  auto opened = backend.open_loopback(std::nullopt);
                  // A start that wrongly succeeds leaves the word `opened`, so the comparison
                  // below fails with a readable text.
                  error = opened ? "opened" : opened.error();
                },
                &type),
            S_OK);
  // 0x80010106 is RPC_E_CHANGED_MODE, the answer to asking for the other apartment kind on a
  // thread that already has one.
  EXPECT_EQ(error, "CoInitializeEx failed: HRESULT(0x80010106)");
  EXPECT_TRUE(type == APTTYPE_STA || type == APTTYPE_MAINSTA);
  // Even `create_enumerator` must be absent, so each of the three operations gives up before it
  // reaches the hook.
  EXPECT_EQ(world.take_calls(), std::vector<std::string>{})
      << "nothing is created after the failure";
}

// The counterpart of the previous test: initialisation succeeds here, and each operation must undo
// its own. CO_E_NOTINITIALIZED also needs a process in which no other thread holds a multithreaded
// apartment, since COM would otherwise report that one for this thread.
TEST(WasapiApartment, EachOperationLeavesItsApartment) {
  World world;
  two_endpoints(world);
  auto backend = backend_for(world);
  const auto nothing = [] {};
  APTTYPE type{};
  EXPECT_EQ(apartment_after(
                nothing, [&] { backend.list_endpoints(); }, &type),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(apartment_after(
                nothing, [&] { backend.probe_levels(100ms); }, &type),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(apartment_after(
                nothing,
                [&] {
                  // Unlike the two calls before, an open stream keeps its thread in the apartment.
                  // It has to be reset on the same thread, because CoUninitialize acts on the
                  // thread that calls it.
                  auto opened = backend.open_loopback(std::nullopt);
                  ASSERT_TRUE(opened.has_value());
                  APTTYPE inside{};
                  APTTYPEQUALIFIER q;
                  ASSERT_EQ(CoGetApartmentType(&inside, &q), S_OK);
                  EXPECT_EQ(inside, APTTYPE_MTA);
                  opened->reset();  // the stream leaves the apartment with it
                },
                &type),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(world.live, 0);
}

// ---------------------------------------------------------------------------------------------
// Loopback start

struct StartCase {
  const char* name;
  // Without a value the backend looks for a default endpoint; with one it walks the enumeration,
  // which is why the enumeration failures below name a target.
  std::optional<std::string> target;
  std::function<void(World&)> setup;
  std::string want;
};

TEST(WasapiCapture, StartFailureTexts) {
  // Applies `change` on top of the two usual endpoints. It is captured by value because the
  // returned function outlives this call. Most cases alter `endpoints[1]`, the communications
  // default, which is the one opened without a target.
  const auto with = [](auto change) {
    return [change](World& w) {
      two_endpoints(w);
      change(w);
    };
  };
  const HRESULT kWrongEndpoint = static_cast<HRESULT>(0x88890003);
  const StartCase cases[] = {
      {"enumerator fails", std::nullopt, with([](World& w) { w.create = REGDB_E_CLASSNOTREG; }),
       "CoCreateInstance(MMDeviceEnumerator) failed: " + error_text(REGDB_E_CLASSNOTREG)},
      {"enumerator null", std::nullopt, with([](World& w) { w.create_null = true; }),
       "CoCreateInstance(MMDeviceEnumerator) failed: " + error_text(S_OK)},
      {"enumeration fails with a target", "{x}",
       with([](World& w) { w.enumerate = E_OUTOFMEMORY; }),
       "no matching render endpoint: " + error_text(E_OUTOFMEMORY)},
      {"count fails with a target", "{x}", with([](World& w) { w.count = E_FAIL; }),
       "no matching render endpoint: " + error_text(E_FAIL)},
      {"item fails with a target", "{x}", with([](World& w) { w.item[1] = E_INVALIDARG; }),
       "no matching render endpoint: " + error_text(E_INVALIDARG)},
      {"no default for either role", std::nullopt, with([](World& w) {
         // Both roles must be empty, since the console default would otherwise be used.
         // E_UNEXPECTED replaces the usual status so that the text can be seen to come from the
         // failing call.
         w.default_communications.reset();
         w.default_console.reset();
         w.default_failure = E_UNEXPECTED;
       }),
       "no matching render endpoint: " + error_text(E_UNEXPECTED)},
      {"activation fails", std::nullopt,
       with([](World& w) { w.endpoints[1].activate_client = AUDCLNT_E_DEVICE_INVALIDATED; }),
       "IMMDevice::Activate(IAudioClient) failed: " + error_text(AUDCLNT_E_DEVICE_INVALIDATED)},
      {"mix format fails", std::nullopt,
       with([](World& w) { w.endpoints[1].get_mix_format = E_OUTOFMEMORY; }),
       "GetMixFormat failed: " + error_text(E_OUTOFMEMORY)},
      {"mix format null", std::nullopt, with([](World& w) { w.endpoints[1].mix_null = true; }),
       "GetMixFormat returned null"},
      {"zero channels", std::nullopt, with([](World& w) { w.endpoints[1].channels = 0; }),
       "unexpected mix format: 0 ch, 44100 Hz"},
      {"zero rate, checked before the bit depth", std::nullopt, with([](World& w) {
         // Rate and bit depth are both wrong, and the text shows which is tested first.
         w.endpoints[1].rate = 0;
         w.endpoints[1].bits = 16;
       }),
       "unexpected mix format: 2 ch, 0 Hz"},
      {"16-bit mix", std::nullopt, with([](World& w) { w.endpoints[1].bits = 16; }),
       "expected 32-bit float mix format, got 16-bit"},
      {"24-bit mix", std::nullopt, with([](World& w) { w.endpoints[1].bits = 24; }),
       "expected 32-bit float mix format, got 24-bit"},
      {"initialisation fails", std::nullopt,
       with([](World& w) { w.endpoints[1].initialize = AUDCLNT_E_UNSUPPORTED_FORMAT; }),
       "IAudioClient::Initialize(loopback) failed: " + error_text(AUDCLNT_E_UNSUPPORTED_FORMAT)},
      {"no capture client", std::nullopt,
       with([&](World& w) { w.endpoints[1].get_service = kWrongEndpoint; }),
       "GetService(IAudioCaptureClient) failed: " + error_text(kWrongEndpoint)},
      {"capture client null", std::nullopt,
       with([](World& w) { w.endpoints[1].service_null = true; }),
       "GetService(IAudioCaptureClient) failed: " + error_text(S_OK)},
      {"start fails", std::nullopt,
       with([](World& w) { w.endpoints[1].start = AUDCLNT_E_NOT_INITIALIZED; }),
       "IAudioClient::Start failed: " + error_text(AUDCLNT_E_NOT_INITIALIZED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    c.setup(world);
    auto backend = backend_for(world);
    auto buffer = std::make_shared<SampleBuffer>();
    // Goes through LoopbackCapture, so the error has to travel from the backend through the
    // portable layer unchanged.
    auto started = LoopbackCapture::start(backend, c.target, buffer);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.want);
    EXPECT_EQ(world.live, 0) << "nothing of the capture remains";
    // A failed start must leave the caller's buffer as it was.
    EXPECT_EQ(buffer->size(), 0u);
    const auto calls = world.take_calls();
    // The fake logs Start before it refuses, so the `start fails` case has one entry and the
    // others none. Adding the bool to 0 makes it an integer for the comparison with the count.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Start"),
              0 + (c.want.starts_with("IAudioClient::Start")));
  }
}

// Compares the whole life of a capture, call by call. No packet is queued, so no buffer call
// appears, and the polling for a packet size is not logged; that keeps the list the same however
// long the capture runs.
TEST(WasapiCapture, CallsAndArgumentsOfAStartAndStop) {
  World world;
  two_endpoints(world);
  auto backend = backend_for(world);
  {
    auto started = LoopbackCapture::start(backend, std::nullopt, std::make_shared<SampleBuffer>());
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->sample_rate(), 44100.0);
    started->stop();
    started->stop();  // a second stop does nothing more
  }
  // In the Initialize entry, 0x00020000 is the loopback stream flag and 2000000 the buffer length
  // in units of 100 ns, which is 200 ms. `mix` says that the very block from GetMixFormat was
  // passed on.
  const std::vector<std::string> want = {
      "create_enumerator",
      "GetDefaultAudioEndpoint(eRender,eCommunications)",
      "Activate(IAudioClient,CLSCTX_ALL,null)",
      "GetMixFormat",
      "Initialize(shared,0x00020000,2000000,0,mix,null)",
      "GetService(IAudioCaptureClient)",
      "Start",
      "Stop",
  };
  EXPECT_EQ(world.take_calls(), want);
  EXPECT_EQ(world.live, 0);
}

struct SelectCase {
  const char* name;
  std::optional<std::string> target;
  std::function<void(World&)> setup;
  double want_rate;  // tells the endpoints apart
};

TEST(WasapiCapture, EndpointSelection) {
  // Three different rates make the reported sample rate name the endpoint: 8000 is the console
  // default, 32000 the communications default, and 16000 can only be reached by its identifier.
  const auto three = [](World& w) {
    w.endpoints = {endpoint(L"{one}", L"One", 8000), endpoint(L"{Two}", L"Two", 16000),
                   endpoint(L"{three}", L"Three", 32000)};
    w.default_communications = 2;
    w.default_console = 0;
  };
  const SelectCase cases[] = {
      {"target found", "{Two}", three, 16000},
      {"target unknown: the default", "{nothing}", three, 32000},
      {"empty target: the default", "", three, 32000},
      {"target differing in case only: the default", "{two}", three, 32000},
      {"no target: communications default", std::nullopt, three, 32000},
      {"no communications default: console default", std::nullopt,
       [&](World& w) {
         three(w);
         w.default_communications.reset();
       },
       8000},
      {"endpoints without identifier passed over", "{three}",
       [&](World& w) {
         three(w);
         // The target comes after an endpoint whose GetId fails and one whose identifier is a lone
         // surrogate; neither may end the start with an error.
         w.endpoints[0].get_id = E_FAIL;
         w.endpoints[1].id = std::wstring{wchar_t(0xdc00)};
       },
       32000},
      {"first of equal identifiers", "{dup}",
       [](World& w) {
         // The default is the second endpoint at 22050 Hz, so 11025 can only come from the search
         // by identifier, which takes the first match.
         w.endpoints = {endpoint(L"{dup}", L"A", 11025), endpoint(L"{dup}", L"B", 22050)};
         w.default_communications = 1;
       },
       11025},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    c.setup(world);
    auto backend = backend_for(world);
    auto started = LoopbackCapture::start(backend, c.target, std::make_shared<SampleBuffer>());
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->sample_rate(), c.want_rate);
    started->stop();
    // `started` is still in scope, so it is `stop` that must have released the objects, not the
    // destructor.
    EXPECT_EQ(world.live, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Packet loop

bool wait_for(const std::function<bool()>& done) {
  // Waits at least 5 s, 500 rounds of 10 ms, before giving up, and returns early once the
  // condition holds. The final call gives the condition one more chance after the last sleep.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

struct PacketCase {
  const char* name;
  // Applied to the default endpoint before the start; `packets` must hold interleaved values for
  // this many channels.
  WORD channels;
  std::vector<Packet> packets;
  std::vector<float> want;
};

TEST(WasapiCapture, PacketsBecomeMonoSamples) {
  // Results are compared exactly, so the wanted values follow the arithmetic of the mix. Stereo
  // gives (1.0 + 0.0) / 2 = 0.5 and (-0.5 - 0.25) / 2 = -0.375. The six-channel sum is written out
  // from left to right because float rounding depends on the order of the additions.
  const PacketCase cases[] = {
      {"mono copied unchanged", 1, {{3, {0.5f, -0.25f, 2.0f}}}, {0.5f, -0.25f, 2.0f}},
      {"stereo averaged", 2, {{2, {1.0f, 0.0f, -0.5f, -0.25f}}}, {0.5f, -0.375f}},
      {"six channels averaged",
       6,
       {{1, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}}},
       {(((((0.0f + 0.1f) + 0.2f) + 0.3f) + 0.4f) + 0.5f + 0.6f) / 6.0f}},
      {"silent flag gives zeros",
       2,
       {{2, {1.0f, 1.0f, 1.0f, 1.0f}, AUDCLNT_BUFFERFLAGS_SILENT}},
       {0.0f, 0.0f}},
      {"no data gives zeros", 2, {{3, {}, 0, true}}, {0.0f, 0.0f, 0.0f}},
      {"other flags ignored",
       1,
       {{2,
         {0.25f, 0.75f},
         AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY | AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR}},
       {0.25f, 0.75f}},
      {"a packet of no frames is released too",
       1,
       {{0, {}, 0, false, S_OK, 2}, {1, {0.5f}}},
       {0.5f}},
      {"packets in order, a failed GetBuffer skipped",
       1,
       {{1, {0.1f}}, {2, {9.0f, 9.0f}, 0, false, E_FAIL}, {2, {0.2f, 0.3f}}},
       {0.1f, 0.2f, 0.3f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    two_endpoints(world);
    world.endpoints[1].channels = c.channels;
    // Queued before the start, so the capture finds the packets in a fixed order whatever the
    // thread timing.
    for (const auto& p : c.packets) world.push_packet(1, p);
    auto backend = backend_for(world);
    auto buffer = std::make_shared<SampleBuffer>();
    auto started = LoopbackCapture::start(backend, std::nullopt, buffer);
    ASSERT_TRUE(started.has_value()) << started.error();
    // In each case the last packet carries samples, so the wanted size is reached only after all
    // packets have been taken, the failing and the empty one included.
    EXPECT_TRUE(wait_for([&] { return buffer->size() >= c.want.size(); }));
    started->stop();
    std::vector<float> got;
    buffer->drain_into(got);
    // The wait above accepts more samples than wanted; the exact size here catches any surplus. It
    // is an ASSERT because the loop below indexes both lists.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << "sample " << i;

    // GetBuffer asks for no positions; every successful GetBuffer is released with its frame
    // count, a failed one is not released at all.
    std::vector<std::string> buffer_calls;
    // The log also holds the calls of start and stop, which are left out of this comparison.
    for (const auto& call : world.take_calls()) {
      if (call.starts_with("GetBuffer") || call.starts_with("ReleaseBuffer")) {
        buffer_calls.push_back(call);
      }
    }
    std::vector<std::string> want_calls;
    for (const auto& p : c.packets) {
      want_calls.push_back("GetBuffer(null,null)");
      // The released count is the one from GetBuffer, not the announced one: the packet announced
      // as 2 frames but holding none must give `ReleaseBuffer(0)`.
      if (SUCCEEDED(p.get_buffer))
        want_calls.push_back("ReleaseBuffer(" + std::to_string(p.frames) + ")");
    }
    EXPECT_EQ(buffer_calls, want_calls);
    EXPECT_EQ(world.live, 0);
  }
}

TEST(WasapiCapture, KeepsPollingAndStopsAfterDeviceLoss) {
  World world;
  two_endpoints(world);
  auto backend = backend_for(world);
  auto buffer = std::make_shared<SampleBuffer>();
  auto started = LoopbackCapture::start(backend, std::nullopt, buffer);
  ASSERT_TRUE(started.has_value()) << started.error();

  // No packets: nothing appended, the capture keeps running and takes later packets.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(buffer->size(), 0u);
  // Two stereo frames, four values, which arrive as two mono samples.
  world.push_packet(1, {2, {0.5f, 0.5f, 0.5f, 0.5f}});
  EXPECT_TRUE(wait_for([&] { return buffer->size() == 2; }));

  // The endpoint disappears: every call fails, nothing more arrives, stop still returns.
  {
    // Set under the mutex because the capture client reads the flag on the capture thread while
    // holding it.
    std::lock_guard lock(world.mutex);
    world.lost = true;
  }
  // Goes into the queue but cannot be read: the fake reports the loss before it looks for packets.
  world.push_packet(1, {2, {0.5f, 0.5f, 0.5f, 0.5f}});
  std::this_thread::sleep_for(50ms);
  started->stop();
  EXPECT_EQ(buffer->size(), 2u);
  const auto calls = world.take_calls();
  // The fake's Stop reports the loss too, and the capture must still have asked for it as its last
  // call.
  EXPECT_EQ(calls.back(), "Stop");
  EXPECT_EQ(world.live, 0);

  // After stop nothing is appended.
  {
    std::lock_guard lock(world.mutex);
    // With the loss lifted, the packet queued earlier and the new one could both be read, so a
    // loop that had outlived `stop` would show in the buffer size.
    world.lost = false;
  }
  world.push_packet(1, {1, {0.5f, 0.5f}});
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(buffer->size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Keeping up with the desk

// `frames` stereo frames of `value` on endpoint `index`.
void push(World& w, std::size_t index, UINT32 frames, float value) {
  // Both channels hold `value`, so the mono mix is `value` again and the test can recognise its
  // source. The endpoint must have kept its two channels.
  w.push_packet(index, {frames, std::vector<float>(std::size_t(frames) * 2, value)});
}

TEST(WasapiDesk, FollowsTheDefaultEndpointInRoleOrder) {
  World world;
  two_endpoints(world);  // communications default: 1 (44.1 kHz); console default: 0 (48 kHz)
  auto backend = backend_for(world);
  auto buffer = std::make_shared<SampleBuffer>();
  auto started = LoopbackCapture::start(backend, std::nullopt, buffer);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->sample_rate(), 44100.0);
  // A capture without a target listens for changes of the default endpoint; the count falls back
  // to zero after `stop`.
  EXPECT_EQ(world.listener_count(), 1u);
  // 441 frames are 10 ms at 44.1 kHz.
  push(world, 1, 441, 0.25f);
  ASSERT_TRUE(wait_for([&] { return buffer->size() == 441; }));

  // The communications default moves to endpoint 0: the capture follows within 500 ms and
  // converts its 48 kHz to the 44.1 kHz it started with.
  world.set_default(eCommunications, 0);
  std::this_thread::sleep_for(500ms);
  push(world, 1, 441, 0.25f);  // the old endpoint is no longer read
  push(world, 0, 4800, 0.5f);
  // 4800 frames at 48 kHz last 100 ms, which is 4410 samples at 44.1 kHz. The wait is content with
  // 4000 of them, and the sleep after it lets the rest come through.
  ASSERT_TRUE(wait_for([&] { return buffer->size() > 441 + 4000; }));
  std::this_thread::sleep_for(50ms);
  std::vector<float> got;
  buffer->drain_into(got);
  // The converter may be a sample or two off at its edges, while the count of 0.25 is exact: only
  // the first packet may have been read from the old endpoint.
  EXPECT_NEAR(double(got.size()), 441 + 4410, 2.0);
  EXPECT_EQ(std::count(got.begin(), got.end(), 0.25f), 441);

  // No communications default any more, and the console's becomes endpoint 1: the capture
  // takes the console default, at the capture's own rate again.
  {
    std::lock_guard lock(world.mutex);
    // The 0.25 packet pushed after the switch is still queued. Without this line it would be
    // captured when endpoint 1 is opened again.
    world.endpoints[1].packets.clear();  // what was left unread there
  }
  // The order matters. After the first change the console default is still endpoint 0, and only
  // the second one moves the capture to endpoint 1.
  world.set_default(eCommunications, std::nullopt);
  world.set_default(eConsole, 1);
  std::this_thread::sleep_for(100ms);
  push(world, 1, 441, 0.75f);
  ASSERT_TRUE(wait_for([&] { return buffer->size() == 441; }));
  buffer->drain_into(got);
  // An exact match is possible because both rates are 44.1 kHz. It also shows that `drain_into`
  // replaces the contents of `got`, which still held the earlier samples.
  EXPECT_EQ(got, std::vector<float>(441, 0.75f));

  started->stop();
  EXPECT_EQ(world.listener_count(), 0u);
  EXPECT_EQ(world.live, 0);
}

TEST(WasapiDesk, AChosenEndpointThatGoesIsSilentUntilItComesBack) {
  World world;
  two_endpoints(world);
  auto backend = backend_for(world);
  auto buffer = std::make_shared<SampleBuffer>();
  auto started = LoopbackCapture::start(backend, std::string("{0.0.0.00000000}.{aaaa}"), buffer);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->sample_rate(), 48000.0);
  push(world, 0, 480, 0.5f);
  ASSERT_TRUE(wait_for([&] { return buffer->size() == 480; }));

  // Removed: AUDCLNT_E_DEVICE_INVALIDATED; the default changing meanwhile does not move a
  // capture that was given its endpoint.
  world.set_active(0, false);
  // Endpoint 1 already is this default, yet the listeners are told again. The packet that follows
  // there would give itself away in the buffer size.
  world.set_default(eCommunications, 1);
  push(world, 1, 441, 0.25f);
  // Longer than the 500 ms a default-following capture was given above, so a move to the other
  // endpoint would have had time to happen.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(buffer->size(), 480u);

  // Back with the same identifier: captured again.
  world.take_calls();
  // The log has just been emptied, so an Initialize entry found later belongs to the reopening.
  world.set_active(0, true);
  push(world, 0, 480, 0.75f);
  // 480 samples from before the loss and 480 after it. The buffer itself gets no zeros for the
  // gap.
  ASSERT_TRUE(wait_for([&] { return buffer->size() == 960; }));
  std::vector<float> got;
  buffer->drain_into(got);
  // The first 480 samples are the 0.5 tone from before the removal; the comparison starts behind
  // them.
  EXPECT_EQ(std::vector<float>(got.begin() + 480, got.end()), std::vector<float>(480, 0.75f));
  const auto calls = world.take_calls();
  EXPECT_NE(
      std::find(calls.begin(), calls.end(), "Initialize(shared,0x00020000,2000000,0,mix,null)"),
      calls.end());
  started->stop();
  EXPECT_EQ(world.live, 0);
}

TEST(WasapiDesk, NoPacketSilenceKeepsTheTimeline) {
  // A loopback stream delivers no packets while nothing plays: the frame cycle fills that time
  // with zeros, so the samples follow the wall clock.
  World world;
  two_endpoints(world);
  world.default_communications = 0;  // 48 kHz
  auto backend = backend_for(world);
  auto buffer = std::make_shared<SampleBuffer>();
  auto started = LoopbackCapture::start(backend, std::nullopt, buffer);
  ASSERT_TRUE(started.has_value()) << started.error();
  std::atomic<bool> stop{false};
  // `samples` and `last_frame` are plain variables: only the cycle thread writes them, and the
  // test reads them after the join.
  std::size_t samples = 0;
  const auto begin = std::chrono::steady_clock::now();
  auto last_frame = begin;
  std::thread cycles([&] {
    // Takes the capture's 48 kHz samples from the buffer and hands on 16-bit frames at 16 kHz,
    // which is why the checks below count 16000 samples per second.
    capture::run_frame_cycles([&] { return stop.load(); }, *buffer, 48000.0,
                              [&](std::span<const std::int16_t> pcm) {
                                samples += pcm.size();
                                last_frame = std::chrono::steady_clock::now();
                              });
  });
  auto next = begin;
  // Sleeps until points on a fixed grid rather than for a span, so a late wake-up does not shift
  // later packets. It advances `next` itself, and successive calls continue the same timeline.
  auto play = [&](std::chrono::milliseconds span) {
    for (const auto end = next + span; next < end; next += 10ms) {
      std::this_thread::sleep_until(next);
      push(world, 0, 480, 0.5f);
    }
  };
  play(600ms);
  // Only moves the plan on; the first sleep of the next `play` waits the second out.
  next += 1000ms;  // nothing plays: no packets at all
  play(600ms);
  std::this_thread::sleep_until(next);
  stop = true;
  cycles.join();
  started->stop();
  // The samples cover the time the packets were planned for, and reach no further than the last
  // frame: the last drain comes when the cycle sees the stop (up to a cycle after it, later on a
  // busy machine) and carries the silence until then.
  const double planned = std::chrono::duration<double>(next - begin).count();
  const double ended = std::chrono::duration<double>(last_frame - begin).count();
  EXPECT_GE(double(samples), planned * 16000.0 * 0.99);
  EXPECT_LE(double(samples), ended * 16000.0 * 1.01);
}

// What happens on the desk during a tap, step by step, on a 10 ms packet grid.
struct DeskStep {
  // `play` and `quiet` take time, and the other three are events at the point reached. `quiet`
  // pushes nothing; it only lets the timeline advance.
  enum class Kind { play, quiet, remove, restore, make_default } kind;
  std::size_t endpoint = 0;
  float value = 0.0f;                // play: every sample of the packets
  std::chrono::milliseconds span{};  // play, quiet
};

struct TimelineCase {
  const char* name;
  std::optional<std::string> target;
  // Carried out in order on one clock, so a step begins where the spans before it end.
  std::vector<DeskStep> steps;
};

// Consecutive samples of one kind: the tone of an endpoint (its value), zero, or a ramp between.
struct Run {
  std::int16_t value;
  std::size_t length;
};

// Turns the samples into a short list of levels that can be compared with the script. Short runs
// go first and equal neighbours are joined afterwards: 160 samples of one level, a single odd one
// and 160 more become one run of 320.
std::vector<Run> runs_of(const std::vector<std::int16_t>& pcm) {
  std::vector<Run> runs;
  for (const std::int16_t v : pcm) {
    if (!runs.empty() && runs.back().value == v) {
      ++runs.back().length;
    } else {
      runs.push_back({v, 1});
    }
  }
  // The converter's ramps between two levels are a sample or two: only long runs count.
  std::erase_if(runs, [](const Run& r) { return r.length < 16; });
  std::vector<Run> merged;
  for (const Run& r : runs) {
    if (!merged.empty() && merged.back().value == r.value) {
      merged.back().length += r.length;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

TEST(WasapiDesk, SilenceAndDeviceLossKeepTheTimeline) {
  // The frames of a tap cover its wall-clock time within 0.5 %: a stretch without packets and
  // an endpoint that goes away are filled with zeros, and every captured sample is passed on
  // once, in order.
  using Kind = DeskStep::Kind;
  // Long enough that what a gap's fill can be off by (the capture's lag at that moment against
  // its usual lag: a poll period or so under wine) stays well inside 0.5 % of the whole.
  const TimelineCase cases[] = {
      {"following: the endpoint goes and the default moves to another rate",
       std::nullopt,
       {{Kind::play, 0, 0.5f, 3000ms},
        {Kind::quiet, 0, 0.0f, 1000ms},
        {Kind::play, 0, 0.5f, 2000ms},
        {Kind::remove, 0},
        {Kind::quiet, 0, 0.0f, 600ms},
        {Kind::make_default, 1},
        {Kind::play, 1, -0.25f, 3000ms}}},
      {"targeted: the endpoint goes and comes back",
       std::string("{0.0.0.00000000}.{aaaa}"),
       {{Kind::play, 0, 0.5f, 3000ms},
        {Kind::quiet, 0, 0.0f, 1000ms},
        {Kind::play, 0, -0.25f, 2000ms},
        {Kind::remove, 0},
        {Kind::quiet, 0, 0.0f, 800ms},
        {Kind::restore, 0},
        {Kind::play, 0, 0.5f, 3000ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    two_endpoints(world);
    world.default_communications = 0;  // 48 kHz; endpoint 1 runs at 44.1 kHz
    auto backend = backend_for(world);
    auto buffer = std::make_shared<SampleBuffer>();
    auto started = LoopbackCapture::start(backend, c.target, buffer);
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_EQ(started->sample_rate(), 48000.0);

    std::atomic<bool> stop{false};
    // Belongs to the cycle thread until the join; the checks read it only after that.
    std::vector<std::int16_t> pcm;
    std::chrono::steady_clock::time_point pump_start;
    std::atomic<bool> pumping{false};
    std::thread cycles([&] {
      // Written before `pumping` is set, and the test thread waits for that flag, so it reads a
      // finished time stamp although `pump_start` is not atomic.
      pump_start = std::chrono::steady_clock::now();
      pumping = true;
      capture::run_frame_cycles([&] { return stop.load(); }, *buffer, 48000.0,
                                [&](std::span<const std::int16_t> frame) {
                                  pcm.insert(pcm.end(), frame.begin(), frame.end());
                                });
    });
    while (!pumping) std::this_thread::yield();

    // The desk, on its own clock: packets of 10 ms at each endpoint's rate.
    auto next = pump_start;
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Kind::play: {
          // 10 ms of the endpoint's own rate: 480 frames at 48 kHz, 441 at 44.1 kHz.
          const UINT32 frames = world.endpoints[step.endpoint].rate / 100;
          for (const auto end = next + step.span; next < end; next += 10ms) {
            std::this_thread::sleep_until(next);
            push(world, step.endpoint, frames, step.value);
          }
          break;
        }
        case Kind::quiet:
          next += step.span;
          break;
        case Kind::remove:
          // Once the capture has read what was played there: packets of an endpoint that is
          // gone are lost with it.
          std::this_thread::sleep_until(next);
          // The mutex is taken anew for each look, so the capture thread can get at the queue
          // between two of them. It must also be free before `set_active`, which locks it itself.
          EXPECT_TRUE(wait_for([&] {
            std::lock_guard lock(world.mutex);
            return world.endpoints[step.endpoint].packets.empty();
          }));
          world.set_active(step.endpoint, false);
          break;
        case Kind::restore:
          std::this_thread::sleep_until(next);
          world.set_active(step.endpoint, true);
          break;
        case Kind::make_default:
          std::this_thread::sleep_until(next);
          // The communications role is the first one a capture without a target follows, so
          // changing it is enough to move the capture.
          world.set_default(eCommunications, step.endpoint);
          break;
      }
    }
    std::this_thread::sleep_until(next);
    // The planned time and not the measured one: the first case has 9.6 s, so 153600 samples with
    // a tolerance of 768; the second has 9.8 s, so 156800 with 784.
    const double seconds = std::chrono::duration<double>(next - pump_start).count();
    stop = true;
    cycles.join();
    started->stop();
    EXPECT_EQ(world.live, 0);

    // Wall clock: N seconds give N × 16,000 samples within 0.5 %.
    EXPECT_NEAR(double(pcm.size()), seconds * 16000.0, seconds * 16000.0 * 0.005)
        << "over " << seconds << " s";

    // What was played comes out in order, each tone once, with zeros where nothing was captured.
    std::vector<std::int16_t> levels;
    std::vector<double> want_ms;
    for (const auto& step : c.steps) {
      // Uses the program's own conversion, so the wanted level has the same rounding as the
      // samples it is compared with.
      const std::int16_t level =
          step.kind == Kind::play ? capture::pcm16_sample(step.value) : std::int16_t{0};
      // Events such as `remove` have no length and add no entry.
      if (step.kind != Kind::play && step.kind != Kind::quiet) continue;
      // Joins equal neighbours just as `runs_of` does, so both lists have the same form: two quiet
      // steps of 600 and 200 ms would count as one of 800.
      if (!levels.empty() && levels.back() == level) {
        want_ms.back() += double(step.span.count());
      } else {
        levels.push_back(level);
        want_ms.push_back(double(step.span.count()));
      }
    }
    const auto runs = runs_of(pcm);
    // Must end the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(runs.size(), levels.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(i));
      EXPECT_EQ(runs[i].value, levels[i]);
      // 16 samples make a millisecond at 16 kHz, so a run of 48000 is 3000 ms.
      const double got_ms = double(runs[i].length) / 16.0;
      if (levels[i] != 0 && i + 1 < runs.size()) {
        // Captured audio is never dropped or repeated: exact up to the converter's ramps (and
        // the rate change of the other endpoint, converted twice).
        EXPECT_NEAR(got_ms, want_ms[i], 1.0);
      } else if (levels[i] != 0) {
        // The last packet or two may still be on their way when the stop comes.
        EXPECT_LE(got_ms, want_ms[i] + 1.0);
        EXPECT_GE(got_ms, want_ms[i] - 25.0);
      } else {
        // A gap is filled up to the capture's usual lag, which moves by a packet or two.
        EXPECT_NEAR(got_ms, want_ms[i], 40.0);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Level probe

struct ProbeCase {
  const char* name;
  std::function<void(World&)> setup;
  // Identifier and peak for each endpoint that could be metered, in enumeration order. A silent
  // endpoint is listed with 0, while one that could not be metered is missing.
  std::vector<TapLevel> want;
};

TEST(WasapiProbe, PeaksFailuresAndNaN) {
  // A NaN equals nothing, not even itself, so one that reached the results would fail the
  // comparison.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto three = [](World& w) {
    w.endpoints = {endpoint(L"{a}", L"A"), endpoint(L"{b}", L"B"), endpoint(L"{c}", L"C")};
  };
  const ProbeCase cases[] = {
      {"highest reading per endpoint; silence listed as 0",
       [&](World& w) {
         three(w);
         // The probe of 150 ms makes three sweeps, one for each reading here, and the highest is
         // in the middle: neither the first nor the last reading alone would give 0.5. The -0.5 of
         // the third endpoint must come out as 0.
         w.endpoints[0].readings = {{S_OK, 0.25f}, {S_OK, 0.5f}, {S_OK, 0.125f}};
         w.endpoints[1].readings = {{S_OK, 0.0f}};
         w.endpoints[2].readings = {{S_OK, -0.5f}};
       },
       {{"{a}", 0.5f}, {"{b}", 0.0f}, {"{c}", 0.0f}}},
      {"failed readings count as 0, whatever they wrote",
       [&](World& w) {
         three(w);
         // The fake writes 0.9 although the call fails, so taking the value without testing the
         // status would give 0.9 instead of 0.25.
         w.endpoints[0].readings = {{E_FAIL, 0.9f}, {S_OK, 0.25f}};
         w.endpoints[1].readings = {{AUDCLNT_E_DEVICE_INVALIDATED, 0.7f}};
       },
       {{"{a}", 0.25f}, {"{b}", 0.0f}, {"{c}", 0.0f}}},
      {"a NaN never becomes the peak",
       [&](World& w) {
         three(w);
         // A NaN before and after the real value: the first must not block 0.3, and the last must
         // not replace it.
         w.endpoints[0].readings = {{S_OK, nan}, {S_OK, 0.3f}, {S_OK, nan}};
         w.endpoints[1].readings = {{S_OK, nan}};
       },
       {{"{a}", 0.3f}, {"{b}", 0.0f}, {"{c}", 0.0f}}},
      {"no meter, no identifier or no item: left out",
       [&](World& w) {
         three(w);
         // Each of the first three endpoints drops out for its own reason, and the fourth must
         // still be read. The key 2 in `item` is a position, equal to the endpoint index here
         // because no endpoint is gone.
         w.endpoints[0].activate_meter = E_NOINTERFACE;
         w.endpoints[1].get_id = E_FAIL;
         w.endpoints.push_back(endpoint(L"{d}", L"D"));
         w.item[2] = E_INVALIDARG;
         w.endpoints[3].readings = {{S_OK, 0.75f}};
       },
       {{"{d}", 0.75f}}},
      {"enumerator fails",
       [&](World& w) {
         three(w);
         w.create = E_FAIL;
       },
       {}},
      {"enumeration fails",
       [&](World& w) {
         three(w);
         w.enumerate = E_FAIL;
       },
       {}},
      {"count fails",
       [&](World& w) {
         three(w);
         w.count = E_FAIL;
       },
       {}},
      {"no endpoints", [](World&) {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    c.setup(world);
    auto backend = backend_for(world);
    // Goes through the portable entry, while the next test calls the backend itself.
    EXPECT_EQ(capture::probe_levels(backend, 150ms), c.want);
    EXPECT_EQ(world.live, 0);
  }
}

TEST(WasapiProbe, SweepsCallsAndLength) {
  struct Case {
    std::chrono::milliseconds length;
    int sweeps;
  };
  // The sweeps are the whole 50 ms steps in the length: 149 ms still gives 2, 150 ms gives 3, and
  // 1000 ms gives 20.
  for (const auto& c : {Case{100ms, 2}, Case{149ms, 2}, Case{150ms, 3}, Case{1000ms, 20}}) {
    SCOPED_TRACE(c.length.count());
    World world;
    world.endpoints = {endpoint(L"{a}", L"A"), endpoint(L"{b}", L"B")};
    world.default_communications = 0;
    auto backend = backend_for(world);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(backend.probe_levels(c.length).size(), 2u);
    // One reading per meter per sweep, a 50 ms sleep after each sweep.
    EXPECT_EQ(world.meter_reads, 2 * c.sweeps);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, c.sweeps * 50ms);
    // A default is set above, yet no lookup of it appears: the probe reports levels without a
    // default mark. Each meter is activated once and read in all sweeps.
    const std::vector<std::string> want = {
        "create_enumerator",
        "EnumAudioEndpoints(eRender,ACTIVE)",
        "GetCount",
        "Item(0)",
        "GetId(0)",
        "Activate(IAudioMeterInformation,CLSCTX_ALL,null)",
        "Item(1)",
        "GetId(1)",
        "Activate(IAudioMeterInformation,CLSCTX_ALL,null)",
    };
    EXPECT_EQ(world.take_calls(), want);
  }

  // A failed count still probes for the whole length; a failed enumeration returns at once.
  World counted;
  // The enumeration itself succeeds and only the count fails, so the probe has no meter to read
  // but must still take its 200 ms.
  counted.count = E_FAIL;
  auto backend = backend_for(counted);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(backend.probe_levels(200ms).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 200ms);
}

}  // namespace
