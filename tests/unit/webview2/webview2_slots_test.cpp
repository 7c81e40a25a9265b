// The hand-declared WebView2 interfaces against the published tables: every method's vtable slot
// and every interface's IID. A method out of place would call the wrong function on a machine with
// the runtime, and nothing else here would notice; the table below is written from the interface
// tables (slot, method), not from the header.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "win32/webview2.h"

namespace {

// g++ (also for mingw) represents a pointer to a virtual member function as 1 + the byte offset of
// its vtable entry; a non-virtual one would be an even address.
template <class M>
std::ptrdiff_t slot_of(M method) {
  // Under this ABI a member function pointer is a pair of words: the encoded function and an
  // adjustment to `this`. That makes 16 bytes in a 64-bit build and 8 in a 32-bit one. A compiler
  // with another layout, such as a single word for simple classes, stops here at build time,
  // before the arithmetic below can misread it.
  static_assert(sizeof(M) == 2 * sizeof(std::ptrdiff_t));
  // raw[0] is the word that encodes the function; raw[1], the `this` adjustment, is copied along
  // but has no say in the slot.
  std::ptrdiff_t raw[2];
  // The language has no cast from a member function pointer to an integer, and reading it through
  // an integer pointer would break the aliasing rules, so the bytes are copied.
  std::memcpy(raw, &method, sizeof raw);
  // -1 can't be mistaken for a slot: the smallest one expected below is 0, so a method that lost
  // its `virtual` fails its comparison.
  if ((raw[0] & 1) == 0) return -1;
  // Worked through for slot 5: in a 64-bit build its entry lies at byte 40, the word reads 41, and
  // (41 - 1) / 8 is 5; in a 32-bit build it is 21, and 20 / 4 is 5 again. The cast keeps the
  // division signed, since sizeof alone would turn it unsigned.
  return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// One expectation about one method. `got` is worked out while the table is initialised, so the
// test itself only compares two numbers. The two names are string literals made by the macro and
// need no owner.
struct Slot {
  const char* interface_name;
  const char* method;
  // Counted from zero over the whole vtable, inherited entries included. An interface directly
  // under IUnknown therefore has its first own method at 3, not at 0.
  std::ptrdiff_t want;
  std::ptrdiff_t got;
};
// The fields are filled by position, so the order here must follow Slot; swapping the two numbers
// or the two names would still compile. SLOT(ICoreWebView2, Navigate, 5) becomes
// Slot{"ICoreWebView2", "Navigate", 5, slot_of(&ICoreWebView2::Navigate)}. The method's name must
// not be overloaded, because slot_of could not deduce its type from a set of functions. A misspelt
// or removed method is a build error, not a failed test.
#define SLOT(I, M, N)         \
  Slot {                      \
#I, #M, N, slot_of(&I::M) \
  }

// The order of the rows doesn't matter, as each stands alone, and a method without a row is
// noticed only through the later ones it shifts. ICoreWebView2 ends at slot 60 and get_Profile of
// ICoreWebView2_13 must land on 105, so the rows for placeholder_61 and placeholder_104 pin both
// ends of the filler between them: with one entry too few in the middle, placeholder_104 would
// come out as 103 and get_Profile as 104. Likewise ICoreWebView2Profile2 has to go on at 10, right
// after the last slot, 9, of ICoreWebView2Profile.
const Slot kSlots[] = {
    SLOT(ICoreWebView2, get_Settings, 3),
    SLOT(ICoreWebView2, get_Source, 4),
    SLOT(ICoreWebView2, Navigate, 5),
    SLOT(ICoreWebView2, NavigateToString, 6),
    SLOT(ICoreWebView2, add_NavigationStarting, 7),
    SLOT(ICoreWebView2, remove_NavigationStarting, 8),
    SLOT(ICoreWebView2, add_ContentLoading, 9),
    SLOT(ICoreWebView2, remove_ContentLoading, 10),
    SLOT(ICoreWebView2, add_SourceChanged, 11),
    SLOT(ICoreWebView2, remove_SourceChanged, 12),
    SLOT(ICoreWebView2, add_HistoryChanged, 13),
    SLOT(ICoreWebView2, remove_HistoryChanged, 14),
    SLOT(ICoreWebView2, add_NavigationCompleted, 15),
    SLOT(ICoreWebView2, remove_NavigationCompleted, 16),
    SLOT(ICoreWebView2, add_FrameNavigationStarting, 17),
    SLOT(ICoreWebView2, remove_FrameNavigationStarting, 18),
    SLOT(ICoreWebView2, add_FrameNavigationCompleted, 19),
    SLOT(ICoreWebView2, remove_FrameNavigationCompleted, 20),
    SLOT(ICoreWebView2, add_ScriptDialogOpening, 21),
    SLOT(ICoreWebView2, remove_ScriptDialogOpening, 22),
    SLOT(ICoreWebView2, add_PermissionRequested, 23),
    SLOT(ICoreWebView2, remove_PermissionRequested, 24),
    SLOT(ICoreWebView2, add_ProcessFailed, 25),
    SLOT(ICoreWebView2, remove_ProcessFailed, 26),
    SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated, 27),
    SLOT(ICoreWebView2, RemoveScriptToExecuteOnDocumentCreated, 28),
    SLOT(ICoreWebView2, ExecuteScript, 29),
    SLOT(ICoreWebView2, CapturePreview, 30),
    SLOT(ICoreWebView2, Reload, 31),
    SLOT(ICoreWebView2, PostWebMessageAsJson, 32),
    SLOT(ICoreWebView2, PostWebMessageAsString, 33),
    SLOT(ICoreWebView2, add_WebMessageReceived, 34),
    SLOT(ICoreWebView2, remove_WebMessageReceived, 35),
    SLOT(ICoreWebView2, CallDevToolsProtocolMethod, 36),
    SLOT(ICoreWebView2, get_BrowserProcessId, 37),
    SLOT(ICoreWebView2, get_CanGoBack, 38),
    SLOT(ICoreWebView2, get_CanGoForward, 39),
    SLOT(ICoreWebView2, GoBack, 40),
    SLOT(ICoreWebView2, GoForward, 41),
    SLOT(ICoreWebView2, GetDevToolsProtocolEventReceiver, 42),
    SLOT(ICoreWebView2, Stop, 43),
    SLOT(ICoreWebView2, add_NewWindowRequested, 44),
    SLOT(ICoreWebView2, remove_NewWindowRequested, 45),
    SLOT(ICoreWebView2, add_DocumentTitleChanged, 46),
    SLOT(ICoreWebView2, remove_DocumentTitleChanged, 47),
    SLOT(ICoreWebView2, get_DocumentTitle, 48),
    SLOT(ICoreWebView2, AddHostObjectToScript, 49),
    SLOT(ICoreWebView2, RemoveHostObjectFromScript, 50),
    SLOT(ICoreWebView2, OpenDevToolsWindow, 51),
    SLOT(ICoreWebView2, add_ContainsFullScreenElementChanged, 52),
    SLOT(ICoreWebView2, remove_ContainsFullScreenElementChanged, 53),
    SLOT(ICoreWebView2, get_ContainsFullScreenElement, 54),
    SLOT(ICoreWebView2, add_WebResourceRequested, 55),
    SLOT(ICoreWebView2, remove_WebResourceRequested, 56),
    SLOT(ICoreWebView2, AddWebResourceRequestedFilter, 57),
    SLOT(ICoreWebView2, RemoveWebResourceRequestedFilter, 58),
    SLOT(ICoreWebView2, add_WindowCloseRequested, 59),
    SLOT(ICoreWebView2, remove_WindowCloseRequested, 60),
    SLOT(ICoreWebView2Controller, get_IsVisible, 3),
    SLOT(ICoreWebView2Controller, put_IsVisible, 4),
    SLOT(ICoreWebView2Controller, get_Bounds, 5),
    SLOT(ICoreWebView2Controller, put_Bounds, 6),
    SLOT(ICoreWebView2Controller, get_ZoomFactor, 7),
    SLOT(ICoreWebView2Controller, put_ZoomFactor, 8),
    SLOT(ICoreWebView2Controller, add_ZoomFactorChanged, 9),
    SLOT(ICoreWebView2Controller, remove_ZoomFactorChanged, 10),
    SLOT(ICoreWebView2Controller, SetBoundsAndZoomFactor, 11),
    SLOT(ICoreWebView2Controller, MoveFocus, 12),
    SLOT(ICoreWebView2Controller, add_MoveFocusRequested, 13),
    SLOT(ICoreWebView2Controller, remove_MoveFocusRequested, 14),
    SLOT(ICoreWebView2Controller, add_GotFocus, 15),
    SLOT(ICoreWebView2Controller, remove_GotFocus, 16),
    SLOT(ICoreWebView2Controller, add_LostFocus, 17),
    SLOT(ICoreWebView2Controller, remove_LostFocus, 18),
    SLOT(ICoreWebView2Controller, add_AcceleratorKeyPressed, 19),
    SLOT(ICoreWebView2Controller, remove_AcceleratorKeyPressed, 20),
    SLOT(ICoreWebView2Controller, get_ParentWindow, 21),
    SLOT(ICoreWebView2Controller, put_ParentWindow, 22),
    SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged, 23),
    SLOT(ICoreWebView2Controller, Close, 24),
    SLOT(ICoreWebView2Controller, get_CoreWebView2, 25),
    SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller, 3),
    SLOT(ICoreWebView2Environment, CreateWebResourceResponse, 4),
    SLOT(ICoreWebView2Environment, get_BrowserVersionString, 5),
    SLOT(ICoreWebView2Environment, add_NewBrowserVersionAvailable, 6),
    SLOT(ICoreWebView2Environment, remove_NewBrowserVersionAvailable, 7),
    SLOT(ICoreWebView2Settings, get_IsScriptEnabled, 3),
    SLOT(ICoreWebView2Settings, put_IsScriptEnabled, 4),
    SLOT(ICoreWebView2Settings, get_IsWebMessageEnabled, 5),
    SLOT(ICoreWebView2Settings, put_IsWebMessageEnabled, 6),
    SLOT(ICoreWebView2Settings, get_AreDefaultScriptDialogsEnabled, 7),
    SLOT(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled, 8),
    SLOT(ICoreWebView2Settings, get_IsStatusBarEnabled, 9),
    SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled, 10),
    SLOT(ICoreWebView2Settings, get_AreDevToolsEnabled, 11),
    SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled, 12),
    SLOT(ICoreWebView2Settings, get_AreDefaultContextMenusEnabled, 13),
    SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled, 14),
    SLOT(ICoreWebView2Settings, get_AreHostObjectsAllowed, 15),
    SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed, 16),
    SLOT(ICoreWebView2Settings, get_IsZoomControlEnabled, 17),
    SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled, 18),
    SLOT(ICoreWebView2Settings, get_IsBuiltInErrorPageEnabled, 19),
    SLOT(ICoreWebView2Settings, put_IsBuiltInErrorPageEnabled, 20),
    SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Request, 3),
    SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Response, 4),
    SLOT(ICoreWebView2WebResourceRequestedEventArgs, put_Response, 5),
    SLOT(ICoreWebView2WebResourceRequestedEventArgs, GetDeferral, 6),
    SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_ResourceContext, 7),
    SLOT(ICoreWebView2WebResourceRequest, get_Uri, 3),
    SLOT(ICoreWebView2WebResourceRequest, put_Uri, 4),
    SLOT(ICoreWebView2WebResourceRequest, get_Method, 5),
    SLOT(ICoreWebView2WebResourceRequest, put_Method, 6),
    SLOT(ICoreWebView2WebResourceRequest, get_Content, 7),
    SLOT(ICoreWebView2WebResourceRequest, put_Content, 8),
    SLOT(ICoreWebView2WebResourceRequest, get_Headers, 9),
    SLOT(ICoreWebView2HttpRequestHeaders, GetHeader, 3),
    SLOT(ICoreWebView2HttpRequestHeaders, GetHeaders, 4),
    SLOT(ICoreWebView2HttpRequestHeaders, Contains, 5),
    SLOT(ICoreWebView2WebResourceResponse, get_Content, 3),
    SLOT(ICoreWebView2WebResourceResponse, put_Content, 4),
    SLOT(ICoreWebView2WebResourceResponse, get_Headers, 5),
    SLOT(ICoreWebView2WebResourceResponse, get_StatusCode, 6),
    SLOT(ICoreWebView2WebResourceResponse, put_StatusCode, 7),
    SLOT(ICoreWebView2WebResourceResponse, get_ReasonPhrase, 8),
    SLOT(ICoreWebView2WebResourceResponse, put_ReasonPhrase, 9),
    SLOT(ICoreWebView2Deferral, Complete, 3),
    SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source, 3),
    SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_WebMessageAsJson, 4),
    SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString, 5),
    SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri, 3),
    SLOT(ICoreWebView2NavigationStartingEventArgs, get_IsUserInitiated, 4),
    SLOT(ICoreWebView2NavigationStartingEventArgs, get_IsRedirected, 5),
    SLOT(ICoreWebView2NavigationStartingEventArgs, get_RequestHeaders, 6),
    SLOT(ICoreWebView2NavigationStartingEventArgs, get_Cancel, 7),
    SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel, 8),
    SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Uri, 3),
    SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_NewWindow, 4),
    SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_NewWindow, 5),
    SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled, 6),
    SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Handled, 7),
    SLOT(ICoreWebView2PermissionRequestedEventArgs, get_Uri, 3),
    SLOT(ICoreWebView2PermissionRequestedEventArgs, get_PermissionKind, 4),
    SLOT(ICoreWebView2PermissionRequestedEventArgs, get_IsUserInitiated, 5),
    SLOT(ICoreWebView2PermissionRequestedEventArgs, get_State, 6),
    SLOT(ICoreWebView2PermissionRequestedEventArgs, put_State, 7),
    SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke, 3),
    SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke, 3),
    SLOT(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke, 3),
    SLOT(ICoreWebView2ExecuteScriptCompletedHandler, Invoke, 3),
    SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke, 3),
    SLOT(ICoreWebView2NavigationCompletedEventHandler, Invoke, 3),
    SLOT(ICoreWebView2PermissionRequestedEventHandler, Invoke, 3),
    SLOT(ICoreWebView2ProcessFailedEventHandler, Invoke, 3),
    SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke, 3),
    SLOT(ICoreWebView2NewWindowRequestedEventHandler, Invoke, 3),
    SLOT(ICoreWebView2DocumentTitleChangedEventHandler, Invoke, 3),
    SLOT(ICoreWebView2WebResourceRequestedEventHandler, Invoke, 3),
    SLOT(ICoreWebView2WindowCloseRequestedEventHandler, Invoke, 3),
    SLOT(ICoreWebView2NavigationCompletedEventArgs, get_IsSuccess, 3),
    SLOT(ICoreWebView2NavigationCompletedEventArgs, get_WebErrorStatus, 4),
    SLOT(ICoreWebView2NavigationCompletedEventArgs, get_NavigationId, 5),
    SLOT(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind, 3),
    // Navigations by id, the arrival of their document, their HTTP answer.
    SLOT(ICoreWebView2NavigationStartingEventArgs, get_NavigationId, 9),
    SLOT(ICoreWebView2ContentLoadingEventArgs, get_IsErrorPage, 3),
    SLOT(ICoreWebView2ContentLoadingEventArgs, get_NavigationId, 4),
    SLOT(ICoreWebView2ContentLoadingEventHandler, Invoke, 3),
    SLOT(ICoreWebView2NavigationCompletedEventArgs2, get_IsSuccess, 3),
    SLOT(ICoreWebView2NavigationCompletedEventArgs2, get_NavigationId, 5),
    SLOT(ICoreWebView2NavigationCompletedEventArgs2, get_HttpStatusCode, 6),
    // Clearing a profile's browsing data.
    SLOT(ICoreWebView2_13, get_Source, 4),
    SLOT(ICoreWebView2_13, placeholder_61, 61),
    SLOT(ICoreWebView2_13, placeholder_104, 104),
    SLOT(ICoreWebView2_13, get_Profile, 105),
    SLOT(ICoreWebView2Profile, get_ProfileName, 3),
    SLOT(ICoreWebView2Profile, get_IsInPrivateModeEnabled, 4),
    SLOT(ICoreWebView2Profile, get_ProfilePath, 5),
    SLOT(ICoreWebView2Profile, get_DefaultDownloadFolderPath, 6),
    SLOT(ICoreWebView2Profile, put_DefaultDownloadFolderPath, 7),
    SLOT(ICoreWebView2Profile, get_PreferredColorScheme, 8),
    SLOT(ICoreWebView2Profile, put_PreferredColorScheme, 9),
    SLOT(ICoreWebView2Profile2, get_ProfileName, 3),
    SLOT(ICoreWebView2Profile2, ClearBrowsingData, 10),
    SLOT(ICoreWebView2Profile2, ClearBrowsingDataInTimeRange, 11),
    SLOT(ICoreWebView2Profile2, ClearBrowsingDataAll, 12),
    SLOT(ICoreWebView2ClearBrowsingDataCompletedHandler, Invoke, 3),
};

// A single misplaced declaration usually shows as a run of failures. With one extra method ahead
// of Navigate, Navigate reports 6 instead of 5 and each later row of that interface is also one
// too high, so the lowest failing slot of an interface is the place to look.
TEST(WebView2Declarations, EveryMethodSitsInItsSlot) {
  for (const Slot& s : kSlots) {
    // The trace lasts for one turn of the loop, so a failure names its own row and no earlier one.
    // The first operand has to be a std::string because two char pointers can't be added.
    SCOPED_TRACE(std::string(s.interface_name) + "::" + s.method);
    // EXPECT rather than ASSERT, so one run lists all the wrong rows.
    EXPECT_EQ(s.got, s.want);
  }
}

// The slot table starts at 3 on the strength of this test: if these three methods were missing,
// reordered or joined by a fourth, the numbers there would have the wrong base. QueryInterface
// can't go through the SLOT macro where the system header adds a template overload of that name.
TEST(WebView2Declarations, IUnknownTakesTheFirstThreeSlots) {
  using Query = HRESULT (STDMETHODCALLTYPE IUnknown::*)(REFIID, void**);
  // The cast picks the overload with the two COM parameters. Query has to repeat the calling
  // convention, which is part of the function's type in 32-bit builds; without it the cast would
  // find no match there.
  EXPECT_EQ(slot_of(static_cast<Query>(&ICoreWebView2::QueryInterface)), 0);
  EXPECT_EQ(slot_of(&ICoreWebView2::AddRef), 1);
  EXPECT_EQ(slot_of(&ICoreWebView2::Release), 2);
}

// These types cross the COM boundary as plain bytes and numbers, with no type information for the
// other side to check. A struct or enum of the wrong size could move the arguments after it, and a
// wrong enumerator would compile and mean something else to the receiver.
TEST(WebView2Declarations, ValuesPassedByValueHaveTheirSizes) {
  // On 64-bit Windows a struct of exactly 8 bytes travels in a register like an integer, while one
  // of another size, such as 12, is passed by a hidden address. The size thus decides how the call
  // is made, not just how much is copied.
  EXPECT_EQ(sizeof(EventRegistrationToken), 8u);
  // Four LONGs of 4 bytes each. Were LONG declared as a type that is 8 bytes wide, this would come
  // out as 32.
  EXPECT_EQ(sizeof(RECT), 16u);
  // The enums have to be as wide as a 32-bit integer; a narrower underlying type would also change
  // what is written through a pointer to one.
  EXPECT_EQ(sizeof(COREWEBVIEW2_WEB_RESOURCE_CONTEXT), 4u);
  EXPECT_EQ(sizeof(COREWEBVIEW2_PERMISSION_KIND), 4u);
  EXPECT_EQ(sizeof(COREWEBVIEW2_PERMISSION_STATE), 4u);
  // Only the number reaches the other side. With enumerators counted up from 0, leaving out one
  // ahead of this would silently make it 1.
  EXPECT_EQ(COREWEBVIEW2_PERMISSION_STATE_DENY, 2);
  EXPECT_EQ(COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL, 0);
  // This and the next value are neighbours, so both are pinned: swapped, a renderer that hangs
  // would be taken for one that has ended.
  EXPECT_EQ(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, 1);
  EXPECT_EQ(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, 2);
  EXPECT_EQ(sizeof(COREWEBVIEW2_MOVE_FOCUS_REASON), 4u);
  EXPECT_EQ(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC, 0);
}

// One interface's identity in two independent forms: the text typed into the table and the GUID
// the compiler finds attached to the type.
struct Iid {
  const char* interface_name;
  // The bare 36 characters, without the braces that the parser wants; the test adds them.
  const char* text;
  GUID declared;
};
// TEXT is passed on as it is, so it must already be a quoted literal, while the interface name is
// turned into one. __uuidof takes the GUID from the type itself, so an interface that has none
// attached fails the build instead of this test.
#define IID_OF(I, TEXT)   \
  Iid {                   \
#I, TEXT, __uuidof(I) \
  }

// QueryInterface tells interfaces apart by these 16 bytes alone, so one wrong digit makes a
// request fail although the vtable is right. The slot table can't stand in for this one: the
// handlers there all have just Invoke at slot 3 and differ only by their IIDs. A newly declared
// interface needs rows in both tables, as neither test can know of one that isn't listed.
const Iid kIids[] = {
    IID_OF(ICoreWebView2, "76eceacb-0462-4d94-ac83-423a6793775e"),
    IID_OF(ICoreWebView2Controller, "4d00c0d1-9434-4eb6-8078-8697a560334f"),
    IID_OF(ICoreWebView2Environment, "b96d755e-0319-4e92-a296-23436f46a1fc"),
    IID_OF(ICoreWebView2Settings, "e562e4f0-d7fa-43ac-8d71-c05150499f00"),
    IID_OF(ICoreWebView2WebResourceRequestedEventArgs, "453e667f-12c7-49d4-be6d-ddbe7956f57a"),
    IID_OF(ICoreWebView2WebResourceRequest, "97055cd4-512c-4264-8b5f-e3f446cea6a5"),
    IID_OF(ICoreWebView2HttpRequestHeaders, "e86cac0e-5523-465c-b536-8fb9fc8c8c60"),
    IID_OF(ICoreWebView2WebResourceResponse, "aafcc94f-fa27-48fd-97df-830ef75aaec9"),
    IID_OF(ICoreWebView2Deferral, "c10e7f7b-b585-46f0-a623-8befbf3e4ee0"),
    IID_OF(ICoreWebView2WebMessageReceivedEventArgs, "0f99a40c-e962-4207-9e92-e3d542eff849"),
    IID_OF(ICoreWebView2NavigationStartingEventArgs, "5b495469-e119-438a-9b18-7604f25f2e49"),
    IID_OF(ICoreWebView2NewWindowRequestedEventArgs, "34acb11c-fc37-4418-9132-f9c21d1eafb9"),
    IID_OF(ICoreWebView2PermissionRequestedEventArgs, "973ae2ef-ff18-4894-8fb2-3c758f046810"),
    IID_OF(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
           "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d"),
    IID_OF(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
           "6c4819f3-c9b7-4260-8127-c9f5bde7f68c"),
    IID_OF(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
           "b99369f3-9b11-47b5-bc6f-8e7895fcea17"),
    IID_OF(ICoreWebView2ExecuteScriptCompletedHandler, "49511172-cc67-4bca-9923-137112f4c4cc"),
    IID_OF(ICoreWebView2NavigationStartingEventHandler, "9adbe429-f36d-432b-9ddc-f8881fbd76e3"),
    IID_OF(ICoreWebView2NavigationCompletedEventHandler, "d33a35bf-1c49-4f98-93ab-006e0533fe1c"),
    IID_OF(ICoreWebView2PermissionRequestedEventHandler, "15e1c6a3-c72a-4df3-91d7-d097fbec6bfd"),
    IID_OF(ICoreWebView2ProcessFailedEventHandler, "79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1"),
    IID_OF(ICoreWebView2WebMessageReceivedEventHandler, "57213f19-00e6-49fa-8e07-898ea01ecbd2"),
    IID_OF(ICoreWebView2NewWindowRequestedEventHandler, "d4c185fe-c81c-4989-97af-2d3fa7ab5651"),
    IID_OF(ICoreWebView2DocumentTitleChangedEventHandler, "f5f2b923-953e-4042-9f95-f3a118e1afd4"),
    IID_OF(ICoreWebView2WebResourceRequestedEventHandler, "ab00b74c-15f1-4646-80e8-e76341d25d71"),
    IID_OF(ICoreWebView2WindowCloseRequestedEventHandler, "5c19e9e0-092f-486b-affa-ca8231913039"),
    IID_OF(ICoreWebView2NavigationCompletedEventArgs, "30d68b7d-20d9-4752-a9ca-ec8448fbb5c1"),
    IID_OF(ICoreWebView2ProcessFailedEventArgs, "8155a9a4-1474-4a86-8cae-151b0fa6b8ca"),
    // Navigations by id, the arrival of their document, their HTTP answer.
    IID_OF(ICoreWebView2ContentLoadingEventArgs, "0c8a1275-9b6b-4901-87ad-70df25bafa6e"),
    IID_OF(ICoreWebView2ContentLoadingEventHandler, "364471e7-f2be-4910-bdba-d72077d51c4b"),
    IID_OF(ICoreWebView2NavigationCompletedEventArgs2, "fdf8b738-ee1e-4db2-a329-8d7d7b74d792"),
    // Clearing a profile's browsing data.
    IID_OF(ICoreWebView2_13, "f75f09a8-667e-4983-88d6-c8773f315e84"),
    IID_OF(ICoreWebView2Profile, "79110ad3-cd5d-4373-8bc3-c60658f17a5f"),
    IID_OF(ICoreWebView2Profile2, "fa740d4b-5eae-4344-a8ad-74be31925397"),
    IID_OF(ICoreWebView2ClearBrowsingDataCompletedHandler, "e9710a06-1d1d-49b2-8234-226f35846ae5"),
};

// The text is parsed to a GUID and the binary forms are compared, which leaves letter case and the
// byte order of the GUID's integer fields to the system's parser.
TEST(WebView2Declarations, EveryInterfaceHasItsIid) {
  for (const Iid& i : kIids) {
    SCOPED_TRACE(i.interface_name);
    // IIDFromString accepts only the registry form, so "76eceacb-..." becomes "{76eceacb-...}", 38
    // characters in all.
    const std::string braced = std::string("{") + i.text + "}";
    // Widening character by character is a correct conversion only because the text is plain
    // ASCII: hexadecimal digits, hyphens and braces.
    std::wstring wide(braced.begin(), braced.end());
    GUID want{};
    // A text that doesn't parse is a mistake in the table, not in the header, and leaves nothing
    // meaningful to compare. ASSERT ends the whole test at that row, so the rows after it go
    // unchecked until the text is mended.
    ASSERT_EQ(IIDFromString(wide.c_str(), &want), S_OK);
    // A mismatch, by contrast, lets the loop go on, and the trace names the interface, since the
    // failure message itself only says that the result was false.
    EXPECT_TRUE(IsEqualGUID(i.declared, want));
  }
}

}  // namespace
