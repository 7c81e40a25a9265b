/*
 * Lets the host start and drive the WebView2 runtime through raw vtables. Control begins at a
 * loader export whose completion handler receives an environment; the environment makes a
 * controller for a window, and the controller hands out the ICoreWebView2 on which events are
 * registered and scripts run. Results and events come back through handler interfaces with a
 * single Invoke, and event args are read or changed during that call. Newer abilities are asked
 * for with QueryInterface, which depends on the ids attached by the UUID declarations further
 * down.
 */
#pragma once
// The part of the WebView2 runtime's COM surface this host uses, declared here because the host is
// built without the runtime's SDK. Every interface derives from IUnknown and lists its methods in
// vtable order from slot 3 on, including the ones the host never calls: a method's place in the
// declaration is its slot, and a slot out of place is a call into the wrong function on a machine
// with the runtime. webview2_slots_test checks every slot against an independent table.
//
// Conventions of the runtime: methods are __stdcall and return HRESULT; [out] strings are
// allocated by the runtime and freed by the caller with CoTaskMemFree; [out] interface pointers
// come AddRef'd; RECT and EventRegistrationToken travel by value; enums are 32-bit.
#include <windows.h>

#include <eventtoken.h>
#include <oaidl.h>
#include <objidl.h>

// ---- enums (32-bit)

enum COREWEBVIEW2_WEB_RESOURCE_CONTEXT : int {
  // As a filter's context this matches requests of every kind, so the address pattern alone
  // decides which requests raise WebResourceRequested.
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT = 1,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET = 2,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE = 3,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA = 4,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT = 5,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT = 6,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST = 7,
  // XMLHttpRequest and fetch() have separate values: a filter for one does not raise the event for
  // the other. Covering both takes two AddWebResourceRequestedFilter calls, or one with ALL.
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH = 8,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_TEXT_TRACK = 9,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_EVENT_SOURCE = 10,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_WEBSOCKET = 11,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MANIFEST = 12,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SIGNED_EXCHANGE = 13,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_PING = 14,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_CSP_VIOLATION_REPORT = 15,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER = 16,
};

// The list grows with new runtimes: a value not named here is an unknown permission.
enum COREWEBVIEW2_PERMISSION_KIND : int {
  // Zero is also what a zero-initialised variable holds, so a kind that could not be read looks
  // the same as an unknown permission. Code that decides on a kind should therefore treat this
  // value as one it does not recognise.
  COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION = 0,
  COREWEBVIEW2_PERMISSION_KIND_MICROPHONE = 1,
  COREWEBVIEW2_PERMISSION_KIND_CAMERA = 2,
  COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION = 3,
  COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS = 4,
  COREWEBVIEW2_PERMISSION_KIND_OTHER_SENSORS = 5,
  COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ = 6,
  COREWEBVIEW2_PERMISSION_KIND_MULTIPLE_AUTOMATIC_DOWNLOADS = 7,
  COREWEBVIEW2_PERMISSION_KIND_FILE_READ_WRITE = 8,
  COREWEBVIEW2_PERMISSION_KIND_AUTOPLAY = 9,
  COREWEBVIEW2_PERMISSION_KIND_LOCAL_FONTS = 10,
  COREWEBVIEW2_PERMISSION_KIND_MIDI_SYSTEM_EXCLUSIVE_MESSAGES = 11,
  COREWEBVIEW2_PERMISSION_KIND_WINDOW_MANAGEMENT = 12,
  COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE = 13,
};

// The host's answer to a permission request, written with put_State on the event's args. The
// numbers are part of the binary contract and cannot be reordered.
enum COREWEBVIEW2_PERMISSION_STATE : int {
  // Leaves the decision to the runtime, which may then ask the user with its own prompt. A handler
  // that returns without calling put_State has this effect, so refusing a permission needs an
  // explicit DENY.
  COREWEBVIEW2_PERMISSION_STATE_DEFAULT = 0,
  COREWEBVIEW2_PERMISSION_STATE_ALLOW = 1,
  COREWEBVIEW2_PERMISSION_STATE_DENY = 2,
};

// Tells MoveFocus where focus lands in the page. PROGRAMMATIC returns it to where it was, while
// NEXT and PREVIOUS stand for tabbing in from the host's controls, forwards to the first element
// or backwards to the last.
enum COREWEBVIEW2_MOVE_FOCUS_REASON : int {
  COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
  COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT = 1,
  COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS = 2,
};

// Says which of the runtime's processes failed, and with it how much is lost. An exited browser
// process takes the whole web view with it, so its objects must be made anew; an exited main
// renderer leaves the web view usable and can be answered with a reload.
enum COREWEBVIEW2_PROCESS_FAILED_KIND : int {
  COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
  COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED = 1,
  // The one value here that does not report an exit: the renderer still exists but has stopped
  // responding. It may recover by itself, and the event can be raised again while it stays stuck,
  // so a handler must bear repeated calls.
  COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE = 2,
  // Only a renderer of an embedded frame is gone. The main document may still be running, so
  // treating this like RENDER_PROCESS_EXITED would throw away a page that works.
  COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED = 3,
  COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED = 4,
  COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED = 5,
  COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED = 6,
  COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_PLUGIN_PROCESS_EXITED = 7,
  COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_BROKER_PROCESS_EXITED = 8,
  COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED = 9,
};

// Only passed through slots the host never calls.
enum COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT : int {};
// This one is reached through NavigationCompletedEventArgs slot 4. With a fixed underlying type
// any int is a valid value even though no enumerator is named, so a status can be stored, compared
// as a number or logged without listing the values here.
enum COREWEBVIEW2_WEB_ERROR_STATUS : int {};

// ---- interfaces that only appear in slots the host never calls

struct ICoreWebView2ContentLoadingEventHandler;
// This type and those down to ICoreWebView2EnvironmentOptions stay incomplete in this header. They
// are used only as pointers, and a pointer has the same size whatever it points to, so the
// signatures that mention them are still exact. Calling a method through one would not compile
// until its interface is declared in full.
struct ICoreWebView2SourceChangedEventHandler;
struct ICoreWebView2HistoryChangedEventHandler;
struct ICoreWebView2ScriptDialogOpeningEventHandler;
struct ICoreWebView2CapturePreviewCompletedHandler;
struct ICoreWebView2CallDevToolsProtocolMethodCompletedHandler;
struct ICoreWebView2DevToolsProtocolEventReceiver;
struct ICoreWebView2ContainsFullScreenElementChangedEventHandler;
struct ICoreWebView2ZoomFactorChangedEventHandler;
struct ICoreWebView2MoveFocusRequestedEventHandler;
struct ICoreWebView2FocusChangedEventHandler;
struct ICoreWebView2AcceleratorKeyPressedEventHandler;
struct ICoreWebView2NewBrowserVersionAvailableEventHandler;
struct ICoreWebView2HttpHeadersCollectionIterator;
struct ICoreWebView2HttpResponseHeaders;
struct ICoreWebView2EnvironmentOptions;

// These are all defined below. They are named early because the handler interfaces come first and
// mention them in their Invoke signatures, while the interfaces the host calls mention the
// handlers in turn.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2WebResourceRequest;
struct ICoreWebView2WebResourceResponse;
struct ICoreWebView2HttpRequestHeaders;
struct ICoreWebView2Deferral;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2PermissionRequestedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;

// ---- handlers the host implements: Invoke at slot 3

MIDL_INTERFACE("4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d")
ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode,
                                           ICoreWebView2Environment * createdEnvironment) = 0;
};
// Receives the result of CreateCoreWebView2Controller, which returns before the controller exists.
// Check errorCode before using the pointer. As an input parameter the controller is only lent for
// the call, so a host that keeps it must AddRef it; otherwise the web view can go away when Invoke
// returns.
MIDL_INTERFACE("6c4819f3-c9b7-4260-8127-c9f5bde7f68c")
ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode,
                                           ICoreWebView2Controller * createdController) = 0;
};
// Reports that a script registered through slot 27 is in place. Navigation should wait for this,
// since a document created earlier may run without the script. The id is what
// RemoveScriptToExecuteOnDocumentCreated takes; it is an input string, so it must be copied to be
// kept and must not be freed.
MIDL_INTERFACE("b99369f3-9b11-47b5-bc6f-8e7895fcea17")
ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};
// Delivers the value of a script run through slot 29, always as JSON text. A script that evaluates
// to the string Hi arrives with its quotes, as "Hi", and one that evaluates to undefined arrives
// as null. The text belongs to the runtime and is valid only during the call.
MIDL_INTERFACE("49511172-cc67-4bca-9923-137112f4c4cc")
ICoreWebView2ExecuteScriptCompletedHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR resultObjectAsJson) = 0;
};
// One handler type serves two events: slot 7 registers it for the main document and slot 17 for
// embedded frames. The args do not say which one fired, so a host that listens to both and must
// tell them apart needs separate handler objects.
MIDL_INTERFACE("9adbe429-f36d-432b-9ddc-f8881fbd76e3")
ICoreWebView2NavigationStartingEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2 * sender,
                                           ICoreWebView2NavigationStartingEventArgs * args) = 0;
};
// Also shared by two events, slot 15 for the main document and slot 19 for frames. It is called
// for failed navigations as well as successful ones, so the args' get_IsSuccess has to be read
// before the page is taken as loaded.
MIDL_INTERFACE("d33a35bf-1c49-4f98-93ab-006e0533fe1c")
ICoreWebView2NavigationCompletedEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2 * sender,
                                           ICoreWebView2NavigationCompletedEventArgs * args) = 0;
};
// Registered with slot 23. The answer is given by writing a state into args before Invoke returns;
// the runtime reads it once the handler is done.
MIDL_INTERFACE("15e1c6a3-c72a-4df3-91d7-d097fbec6bfd")
ICoreWebView2PermissionRequestedEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2 * sender,
                                           ICoreWebView2PermissionRequestedEventArgs * args) = 0;
};
// Registered with slot 25. After a browser process exit sender belongs to a dead process and calls
// on it fail, so the handler should go by the kind in args before it uses sender.
MIDL_INTERFACE("79e0aea4-990b-42d9-aa1d-0fcc2e5bc7f1")
ICoreWebView2ProcessFailedEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2 * sender,
                                           ICoreWebView2ProcessFailedEventArgs * args) = 0;
};
// Registered with slot 34. It runs once for each message a page posts with
// window.chrome.webview.postMessage, provided IsWebMessageEnabled is set. Any document shown in
// the web view can post, so the sending address in args matters as much as the message.
MIDL_INTERFACE("57213f19-00e6-49fa-8e07-898ea01ecbd2")
ICoreWebView2WebMessageReceivedEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2 * sender,
                                           ICoreWebView2WebMessageReceivedEventArgs * args) = 0;
};
// Registered with slot 44 and raised when a page wants another window, for example through
// window.open. If the handler neither sets a new window nor marks the request handled, the runtime
// opens a window of its own.
MIDL_INTERFACE("d4c185fe-c81c-4989-97af-2d3fa7ab5651")
ICoreWebView2NewWindowRequestedEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2 * sender,
                                           ICoreWebView2NewWindowRequestedEventArgs * args) = 0;
};
// Registered with slot 46. The args are a bare IUnknown with nothing to read, so the new title is
// fetched from sender with get_DocumentTitle (slot 48), whose string the host then frees.
MIDL_INTERFACE("f5f2b923-953e-4042-9f95-f3a118e1afd4")
ICoreWebView2DocumentTitleChangedEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2 * sender, IUnknown * args) = 0;
};
// Registered with slot 55, but registration alone raises nothing: at least one filter from slot 57
// must also match the request's address and context. The handler answers by putting a response
// into args, and a request it leaves without one goes on to the network.
MIDL_INTERFACE("ab00b74c-15f1-4646-80e8-e76341d25d71")
ICoreWebView2WebResourceRequestedEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2 * sender,
                                           ICoreWebView2WebResourceRequestedEventArgs * args) = 0;
};
// Registered with slot 59 and raised when the page calls window.close(). The runtime closes
// nothing of the host's by itself, so ignoring the event leaves the window open. The args carry no
// data.
MIDL_INTERFACE("5c19e9e0-092f-486b-affa-ca8231913039")
ICoreWebView2WindowCloseRequestedEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2 * sender, IUnknown * args) = 0;
};

// ---- interfaces the host calls

MIDL_INTERFACE("b96d755e-0319-4e92-a296-23436f46a1fc")
ICoreWebView2Environment : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(  // 3
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler * handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(  // 4
      IStream * content, int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers,
      ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR * versionInfo) = 0;  // 5
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(                      // 6
      ICoreWebView2NewBrowserVersionAvailableEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(  // 7
      EventRegistrationToken token) = 0;
};

// The window side of a web view: size, visibility, zoom, focus and lifetime. The page itself is
// behind get_CoreWebView2. put_Bounds takes a rectangle in the parent window's client coordinates
// and must be called again when the parent is resized, since the web view does not follow it.
// Close ends the web view even while references remain, and calls made afterwards fail. Popups of
// the page are placed correctly only if NotifyParentWindowPositionChanged is called when the
// parent moves.
MIDL_INTERFACE("4d00c0d1-9434-4eb6-8078-8697a560334f")
ICoreWebView2Controller : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL * isVisible) = 0;     // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;       // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT * bounds) = 0;           // 5
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;             // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoomFactor) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoomFactor) = 0;   // 8
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(                   // 9
      ICoreWebView2ZoomFactorChangedEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(  // 10
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds,  // 11
                                                           double zoomFactor) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;  // 12
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(                                // 13
      ICoreWebView2MoveFocusRequestedEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(  // 14
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(  // 15
      ICoreWebView2FocusChangedEventHandler * eventHandler, EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;  // 16
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(                                      // 17
      ICoreWebView2FocusChangedEventHandler * eventHandler, EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;  // 18
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(                           // 19
      ICoreWebView2AcceleratorKeyPressedEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(  // 20
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND * parentWindow) = 0;            // 21
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parentWindow) = 0;              // 22
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;              // 23
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                          // 24
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2 * *coreWebView2) = 0;  // 25
};

// Nine properties in get/put pairs, each getter at an odd slot and its setter right after it:
// IsZoomControlEnabled is read at 17 and written at 18. BOOL is a 32-bit integer, so a getter
// writes four bytes and needs a BOOL variable, not a bool. Settings are best written before the
// first Navigate, because a change made later generally waits for the next top-level navigation.
MIDL_INTERFACE("e562e4f0-d7fa-43ac-8d71-c05150499f00")
ICoreWebView2Settings : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL * isScriptEnabled) = 0;         // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL isScriptEnabled) = 0;           // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL * enabled) = 0;             // 5
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;               // 6
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL * enabled) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL enabled) = 0;    // 8
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL * enabled) = 0;              // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;                // 10
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL * enabled) = 0;              // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;                // 12
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL * enabled) = 0;   // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;     // 14
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL * allowed) = 0;           // 15
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;             // 16
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL * enabled) = 0;            // 17
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;              // 18
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL * enabled) = 0;       // 19
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL enabled) = 0;         // 20
};

// The page side of a web view, with 58 methods in slots 3 to 60. Events come in pairs: add fills
// in a token, and the matching remove needs that same token. A slot is an index into a table of
// pointers, so on a 64-bit machine ExecuteScript at 29 is read 232 bytes into the vtable.
// ICoreWebView2_13 inherits this list, so a method added or dropped here would also shift its
// slots from 61 on.
MIDL_INTERFACE("76eceacb-0462-4d94-ac83-423a6793775e")
ICoreWebView2 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings * *settings) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR * uri) = 0;                         // 4
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                            // 5
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR htmlContent) = 0;            // 6
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(                               // 7
      ICoreWebView2NavigationStartingEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(  // 8
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(  // 9
      ICoreWebView2ContentLoadingEventHandler * eventHandler, EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) = 0;  // 10
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(                                        // 11
      ICoreWebView2SourceChangedEventHandler * eventHandler, EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) = 0;  // 12
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(                                      // 13
      ICoreWebView2HistoryChangedEventHandler * eventHandler, EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) = 0;  // 14
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(                                  // 15
      ICoreWebView2NavigationCompletedEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(  // 16
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(  // 17
      ICoreWebView2NavigationStartingEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(  // 18
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(  // 19
      ICoreWebView2NavigationCompletedEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(  // 20
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(  // 21
      ICoreWebView2ScriptDialogOpeningEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(  // 22
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(  // 23
      ICoreWebView2PermissionRequestedEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(  // 24
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(  // 25
      ICoreWebView2ProcessFailedEventHandler * eventHandler, EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) = 0;  // 26
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(                     // 27
      LPCWSTR javaScript,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler * handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;  // 28
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(                                           // 29
      LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler * handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(  // 30
      COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT imageFormat, IStream * imageStream,
      ICoreWebView2CapturePreviewCompletedHandler * handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                            // 31
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR webMessageAsJson) = 0;      // 32
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR webMessageAsString) = 0;  // 33
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(                                  // 34
      ICoreWebView2WebMessageReceivedEventHandler * handler, EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(  // 35
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(  // 36
      LPCWSTR methodName, LPCWSTR parametersAsJson,
      ICoreWebView2CallDevToolsProtocolMethodCompletedHandler * handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32 * value) = 0;   // 37
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL * canGoBack) = 0;        // 38
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL * canGoForward) = 0;  // 39
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;                               // 40
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;                            // 41
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(           // 42
      LPCWSTR eventName, ICoreWebView2DevToolsProtocolEventReceiver * *receiver) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;              // 43
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(  // 44
      ICoreWebView2NewWindowRequestedEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(  // 45
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(  // 46
      ICoreWebView2DocumentTitleChangedEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(  // 47
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR * title) = 0;  // 48
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name,     // 49
                                                          VARIANT * object) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;  // 50
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;                      // 51
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(          // 52
      ICoreWebView2ContainsFullScreenElementChangedEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(  // 53
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(  // 54
      BOOL * containsFullScreenElement) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(  // 55
      ICoreWebView2WebResourceRequestedEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(  // 56
      EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(  // 57
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(  // 58
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(  // 59
      ICoreWebView2WindowCloseRequestedEventHandler * eventHandler,
      EventRegistrationToken * token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(  // 60
      EventRegistrationToken token) = 0;
};

// Carries one intercepted request and takes its answer. put_Response must normally happen before
// Invoke returns; to answer later, the handler takes a deferral first, keeps its own reference to
// args, puts the response and then completes the deferral. The request, response and deferral
// obtained here each hold a reference the host must release.
MIDL_INTERFACE("453e667f-12c7-49d4-be6d-ddbe7956f57a")
ICoreWebView2WebResourceRequestedEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest *
                                                *request) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE get_Response(               // 4
      ICoreWebView2WebResourceResponse * *response) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Response(  // 5
      ICoreWebView2WebResourceResponse * response) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral * *deferral) = 0;  // 6
  virtual HRESULT STDMETHODCALLTYPE get_ResourceContext(                                 // 7
      COREWEBVIEW2_WEB_RESOURCE_CONTEXT * context) = 0;
};

// Describes the intercepted request. get_Uri and get_Method allocate strings that the host frees
// with CoTaskMemFree. The page bridge puts a call's arguments into the URL and sends no body, so
// its calls can be answered without get_Content.
MIDL_INTERFACE("97055cd4-512c-4264-8b5f-e3f446cea6a5")
ICoreWebView2WebResourceRequest : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR * uri) = 0;            // 3
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;             // 4
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR * method) = 0;      // 5
  virtual HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) = 0;       // 6
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream * *content) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream * content) = 0;   // 8
  virtual HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders *
                                                *headers) = 0;  // 9
};

// Reads the headers of a request or of a starting navigation. GetHeader reports an absent header
// as a failure, so a caller checks its HRESULT or asks Contains first instead of relying on the
// out string. The list may end here because methods after the last one used do not move the
// earlier slots, but an interface deriving from this one would need the complete list.
MIDL_INTERFACE("e86cac0e-5523-465c-b536-8fb9fc8c8c60")
ICoreWebView2HttpRequestHeaders : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR * value) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE GetHeaders(                                   // 4
      LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator * *value) = 0;
  virtual HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL * value) = 0;  // 5
};

// Made by the environment's CreateWebResourceResponse (slot 4), not by the host itself, and handed
// over through put_Response. The body is an IStream that the runtime reads after the call, so its
// data has to outlive the handler; a stream that owns its memory meets this.
MIDL_INTERFACE("aafcc94f-fa27-48fd-97df-830ef75aaec9")
ICoreWebView2WebResourceResponse : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream * *content) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream * content) = 0;   // 4
  virtual HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders *
                                                *headers) = 0;                    // 5
  virtual HRESULT STDMETHODCALLTYPE get_StatusCode(int* statusCode) = 0;          // 6
  virtual HRESULT STDMETHODCALLTYPE put_StatusCode(int statusCode) = 0;           // 7
  virtual HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR * reasonPhrase) = 0;  // 8
  virtual HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reasonPhrase) = 0;   // 9
};

// Holds an event open after Invoke has returned. Complete tells the runtime that the args are
// final, so it comes after put_Response. If it is not called, the page's request stays pending,
// which means error paths need it too.
MIDL_INTERFACE("c10e7f7b-b585-46f0-a623-8befbf3e4ee0")
ICoreWebView2Deferral : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Complete() = 0;  // 3
};

// Holds one message from a page. TryGetWebMessageAsString succeeds only if the page posted a
// string, while get_WebMessageAsJson works for other values too and gives a string with its quotes
// and escapes. A page that posts JSON.stringify(x) is therefore read with slot 5; slot 4 would
// return that text encoded a second time. get_Source is the address of the posting document.
MIDL_INTERFACE("0f99a40c-e962-4207-9e92-e3d542eff849")
ICoreWebView2WebMessageReceivedEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR * value) = 0;                // 3
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR * value) = 0;      // 4
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR * value) = 0;  // 5
};

// Describes a navigation before it happens. put_Cancel(TRUE) stops it, but only from within
// Invoke, because this interface offers no deferral. A redirect raises the event again with
// get_IsRedirected set, so a rule on allowed addresses is applied to every hop and not just to the
// first address.
MIDL_INTERFACE("5b495469-e119-438a-9b18-7604f25f2e49")
ICoreWebView2NavigationStartingEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR * uri) = 0;                        // 3
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL * isUserInitiated) = 0;  // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL * isRedirected) = 0;        // 5
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(                               // 6
      ICoreWebView2HttpRequestHeaders * *requestHeaders) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL * cancel) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;    // 8
  // The same id for every redirect hop of one navigation.
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64 * navigationId) = 0;  // 9
};

// Describes how a navigation ended. get_NavigationId equals the id seen in NavigationStarting,
// which lets the host drop the end of a navigation that a newer one has replaced.
// get_WebErrorStatus tells why one failed; the HTTP status is only in the derived interface below,
// which adds slot 6 directly after these.
MIDL_INTERFACE("30d68b7d-20d9-4752-a9ca-ec8448fbb5c1")
ICoreWebView2NavigationCompletedEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL * isSuccess) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(                   // 4
      COREWEBVIEW2_WEB_ERROR_STATUS * webErrorStatus) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64 * navigationId) = 0;  // 5
};

// Put comes before get for both properties of this interface.
MIDL_INTERFACE("34acb11c-fc37-4418-9132-f9c21d1eafb9")
ICoreWebView2NewWindowRequestedEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR * uri) = 0;                      // 3
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2 * newWindow) = 0;   // 4
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2 * *newWindow) = 0;  // 5
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;                  // 6
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL * handled) = 0;                // 7
};

// Carries one permission request and its answer. get_Uri is the address asking, so a host that
// grants by origin compares it here. A value from get_PermissionKind outside the named ones is
// still a valid enum value, so a switch over it needs a default branch.
MIDL_INTERFACE("973ae2ef-ff18-4894-8fb2-3c758f046810")
ICoreWebView2PermissionRequestedEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR * uri) = 0;  // 3
  virtual HRESULT STDMETHODCALLTYPE get_PermissionKind(         // 4
      COREWEBVIEW2_PERMISSION_KIND * permissionKind) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL * isUserInitiated) = 0;       // 5
  virtual HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE * state) = 0;  // 6
  virtual HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) = 0;    // 7
};

// Gives only the kind of failure. Interfaces that add details derive from this one and would be
// asked for with QueryInterface.
MIDL_INTERFACE("8155a9a4-1474-4a86-8cae-151b0fa6b8ca")
ICoreWebView2ProcessFailedEventArgs : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(  // 3
      COREWEBVIEW2_PROCESS_FAILED_KIND * processFailedKind) = 0;
};

// ---- a document's arrival and the HTTP answer of a navigation

MIDL_INTERFACE("0c8a1275-9b6b-4901-87ad-70df25bafa6e")
ICoreWebView2ContentLoadingEventArgs : public IUnknown {
  // TRUE for the runtime's own error page.
  virtual HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL * isErrorPage) = 0;      // 3
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64 * navigationId) = 0;  // 4
};

// Registered with ICoreWebView2::add_ContentLoading (slot 9).
MIDL_INTERFACE("364471e7-f2be-4910-bdba-d72077d51c4b")
ICoreWebView2ContentLoadingEventHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2 * sender,  // 3
                                           ICoreWebView2ContentLoadingEventArgs * args) = 0;
};

// QueryInterface on the NavigationCompleted args; runtimes before it lack it.
MIDL_INTERFACE("fdf8b738-ee1e-4db2-a329-8d7d7b74d792")
ICoreWebView2NavigationCompletedEventArgs2 : public ICoreWebView2NavigationCompletedEventArgs {
  // 0 when no HTTP answer arrived.
  virtual HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* httpStatusCode) = 0;  // 6
};

// __uuidof for every interface above.
#define QV_WEBVIEW2_UUID(type, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  __CRT_UUID_DECL(type, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)
// The numbers repeat the string given to MIDL_INTERFACE, which GCC-style compilers ignore, so
// __uuidof takes its value from here. The first three groups are whole integers and the last two
// are split into bytes: "b6b5-124fee6cc14d" becomes 0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1,
// 0x4d. If the two forms differ, QueryInterface asks for the wrong interface while everything
// still compiles.
QV_WEBVIEW2_UUID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 0x4e8a3389, 0xc9d8,
                 0x4bd2, 0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d)
QV_WEBVIEW2_UUID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 0x6c4819f3, 0xc9b7,
                 0x4260, 0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c)
QV_WEBVIEW2_UUID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, 0xb99369f3,
                 0x9b11, 0x47b5, 0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17)
QV_WEBVIEW2_UUID(ICoreWebView2ExecuteScriptCompletedHandler, 0x49511172, 0xcc67, 0x4bca, 0x99, 0x23,
                 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc)
QV_WEBVIEW2_UUID(ICoreWebView2NavigationStartingEventHandler, 0x9adbe429, 0xf36d, 0x432b, 0x9d,
                 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3)
QV_WEBVIEW2_UUID(ICoreWebView2NavigationCompletedEventHandler, 0xd33a35bf, 0x1c49, 0x4f98, 0x93,
                 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c)
QV_WEBVIEW2_UUID(ICoreWebView2PermissionRequestedEventHandler, 0x15e1c6a3, 0xc72a, 0x4df3, 0x91,
                 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd)
QV_WEBVIEW2_UUID(ICoreWebView2ProcessFailedEventHandler, 0x79e0aea4, 0x990b, 0x42d9, 0xaa, 0x1d,
                 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1)
QV_WEBVIEW2_UUID(ICoreWebView2WebMessageReceivedEventHandler, 0x57213f19, 0x00e6, 0x49fa, 0x8e,
                 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2)
QV_WEBVIEW2_UUID(ICoreWebView2NewWindowRequestedEventHandler, 0xd4c185fe, 0xc81c, 0x4989, 0x97,
                 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51)
QV_WEBVIEW2_UUID(ICoreWebView2DocumentTitleChangedEventHandler, 0xf5f2b923, 0x953e, 0x4042, 0x9f,
                 0x95, 0xf3, 0xa1, 0x18, 0xe1, 0xaf, 0xd4)
QV_WEBVIEW2_UUID(ICoreWebView2WebResourceRequestedEventHandler, 0xab00b74c, 0x15f1, 0x4646, 0x80,
                 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71)
QV_WEBVIEW2_UUID(ICoreWebView2WindowCloseRequestedEventHandler, 0x5c19e9e0, 0x092f, 0x486b, 0xaf,
                 0xfa, 0xca, 0x82, 0x31, 0x91, 0x30, 0x39)
QV_WEBVIEW2_UUID(ICoreWebView2Environment, 0xb96d755e, 0x0319, 0x4e92, 0xa2, 0x96, 0x23, 0x43, 0x6f,
                 0x46, 0xa1, 0xfc)
QV_WEBVIEW2_UUID(ICoreWebView2Controller, 0x4d00c0d1, 0x9434, 0x4eb6, 0x80, 0x78, 0x86, 0x97, 0xa5,
                 0x60, 0x33, 0x4f)
QV_WEBVIEW2_UUID(ICoreWebView2Settings, 0xe562e4f0, 0xd7fa, 0x43ac, 0x8d, 0x71, 0xc0, 0x51, 0x50,
                 0x49, 0x9f, 0x00)
QV_WEBVIEW2_UUID(ICoreWebView2, 0x76eceacb, 0x0462, 0x4d94, 0xac, 0x83, 0x42, 0x3a, 0x67, 0x93,
                 0x77, 0x5e)
QV_WEBVIEW2_UUID(ICoreWebView2WebResourceRequestedEventArgs, 0x453e667f, 0x12c7, 0x49d4, 0xbe, 0x6d,
                 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a)
QV_WEBVIEW2_UUID(ICoreWebView2WebResourceRequest, 0x97055cd4, 0x512c, 0x4264, 0x8b, 0x5f, 0xe3,
                 0xf4, 0x46, 0xce, 0xa6, 0xa5)
QV_WEBVIEW2_UUID(ICoreWebView2HttpRequestHeaders, 0xe86cac0e, 0x5523, 0x465c, 0xb5, 0x36, 0x8f,
                 0xb9, 0xfc, 0x8c, 0x8c, 0x60)
QV_WEBVIEW2_UUID(ICoreWebView2WebResourceResponse, 0xaafcc94f, 0xfa27, 0x48fd, 0x97, 0xdf, 0x83,
                 0x0e, 0xf7, 0x5a, 0xae, 0xc9)
QV_WEBVIEW2_UUID(ICoreWebView2Deferral, 0xc10e7f7b, 0xb585, 0x46f0, 0xa6, 0x23, 0x8b, 0xef, 0xbf,
                 0x3e, 0x4e, 0xe0)
QV_WEBVIEW2_UUID(ICoreWebView2WebMessageReceivedEventArgs, 0x0f99a40c, 0xe962, 0x4207, 0x9e, 0x92,
                 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49)
QV_WEBVIEW2_UUID(ICoreWebView2NavigationStartingEventArgs, 0x5b495469, 0xe119, 0x438a, 0x9b, 0x18,
                 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49)
QV_WEBVIEW2_UUID(ICoreWebView2NavigationCompletedEventArgs, 0x30d68b7d, 0x20d9, 0x4752, 0xa9, 0xca,
                 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1)
QV_WEBVIEW2_UUID(ICoreWebView2NewWindowRequestedEventArgs, 0x34acb11c, 0xfc37, 0x4418, 0x91, 0x32,
                 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9)
QV_WEBVIEW2_UUID(ICoreWebView2PermissionRequestedEventArgs, 0x973ae2ef, 0xff18, 0x4894, 0x8f, 0xb2,
                 0x3c, 0x75, 0x8f, 0x04, 0x68, 0x10)
QV_WEBVIEW2_UUID(ICoreWebView2ProcessFailedEventArgs, 0x8155a9a4, 0x1474, 0x4a86, 0x8c, 0xae, 0x15,
                 0x1b, 0x0f, 0xa6, 0xb8, 0xca)
QV_WEBVIEW2_UUID(ICoreWebView2ContentLoadingEventArgs, 0x0c8a1275, 0x9b6b, 0x4901, 0x87, 0xad, 0x70,
                 0xdf, 0x25, 0xba, 0xfa, 0x6e)
QV_WEBVIEW2_UUID(ICoreWebView2ContentLoadingEventHandler, 0x364471e7, 0xf2be, 0x4910, 0xbd, 0xba,
                 0xd7, 0x20, 0x77, 0xd5, 0x1c, 0x4b)
QV_WEBVIEW2_UUID(ICoreWebView2NavigationCompletedEventArgs2, 0xfdf8b738, 0xee1e, 0x4db2, 0xa3, 0x29,
                 0x8d, 0x7d, 0x7b, 0x74, 0xd7, 0x92)
#undef QV_WEBVIEW2_UUID

// ---- the loader's two exports used (WebView2Loader.dll, undecorated names, __stdcall)

using CreateCoreWebView2EnvironmentWithOptionsFn = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
    ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler);
using GetAvailableCoreWebView2BrowserVersionStringFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder, LPWSTR* versionInfo);

// Narrow strings, because GetProcAddress takes export names as char even in a Unicode program. The
// match is exact and case-sensitive. The address found must be cast to the function type above
// that belongs to this name, and the compiler cannot check that pairing.
inline constexpr const char kCreateEnvironmentExport[] = "CreateCoreWebView2EnvironmentWithOptions";
// Can be called before any environment is made, to learn whether a runtime is installed: it fails
// when none is found. On success the version string is the caller's to free with CoTaskMemFree.
inline constexpr const char kBrowserVersionExport[] =
    "GetAvailableCoreWebView2BrowserVersionString";

// ---- clearing a profile's browsing data: ICoreWebView2 → ICoreWebView2_13 → profile →
// ICoreWebView2Profile2. Runtimes that predate these answer E_NOINTERFACE to QueryInterface.

enum COREWEBVIEW2_BROWSING_DATA_KINDS : int {
  // The values are single bits meant to be combined: LOCAL_STORAGE | COOKIES is 0x4 | 0x40 = 0x44.
  // The combined result is an int in C++ and must be cast back to the enum before it is passed to
  // ClearBrowsingData.
  COREWEBVIEW2_BROWSING_DATA_KINDS_FILE_SYSTEMS = 0x1,
  COREWEBVIEW2_BROWSING_DATA_KINDS_INDEXED_DB = 0x2,
  COREWEBVIEW2_BROWSING_DATA_KINDS_LOCAL_STORAGE = 0x4,
  COREWEBVIEW2_BROWSING_DATA_KINDS_WEB_SQL = 0x8,
  COREWEBVIEW2_BROWSING_DATA_KINDS_CACHE_STORAGE = 0x10,
  // The ALL_ values are bits of their own and not the sum of the bits they cover: the five storage
  // kinds above add up to 0x1f, while this is 0x20. Testing a mask for LOCAL_STORAGE therefore
  // says nothing about a mask that holds only ALL_DOM_STORAGE.
  COREWEBVIEW2_BROWSING_DATA_KINDS_ALL_DOM_STORAGE = 0x20,
  COREWEBVIEW2_BROWSING_DATA_KINDS_COOKIES = 0x40,
  // Covers a site's stored data as a whole, DOM storage and cookies included, but not profile data
  // such as the download history or saved passwords.
  COREWEBVIEW2_BROWSING_DATA_KINDS_ALL_SITE = 0x80,
  COREWEBVIEW2_BROWSING_DATA_KINDS_DISK_CACHE = 0x100,
  COREWEBVIEW2_BROWSING_DATA_KINDS_DOWNLOAD_HISTORY = 0x200,
  COREWEBVIEW2_BROWSING_DATA_KINDS_GENERAL_AUTOFILL = 0x400,
  COREWEBVIEW2_BROWSING_DATA_KINDS_PASSWORD_AUTOSAVE = 0x800,
  COREWEBVIEW2_BROWSING_DATA_KINDS_BROWSING_HISTORY = 0x1000,
  COREWEBVIEW2_BROWSING_DATA_KINDS_SETTINGS = 0x2000,
  // The widest kind: it takes in the site data and also history, autofill, saved passwords and
  // settings. Use ALL_SITE where the user's saved passwords should stay.
  COREWEBVIEW2_BROWSING_DATA_KINDS_ALL_PROFILE = 0x4000,
  COREWEBVIEW2_BROWSING_DATA_KINDS_SERVICE_WORKERS = 0x8000,
};
// Only passed through slots the host never calls: its values are not needed.
enum COREWEBVIEW2_PREFERRED_COLOR_SCHEME : int {};

// Called when clearing has finished, with nothing but its result. Clearing runs asynchronously, so
// work that relies on the data being gone, such as a reload, belongs in Invoke and not after the
// call that started it.
MIDL_INTERFACE("e9710a06-1d1d-49b2-8234-226f35846ae5")
ICoreWebView2ClearBrowsingDataCompletedHandler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode) = 0;  // 3
};

// The user data behind a web view, obtained from ICoreWebView2_13::get_Profile. The host needs it
// mainly as the base of ICoreWebView2Profile2: its seven methods fill slots 3 to 9, so all of them
// must stay declared for the derived interface to begin at 10. Web views that share a profile also
// share its cookies and storage.
MIDL_INTERFACE("79110ad3-cd5d-4373-8bc3-c60658f17a5f")
ICoreWebView2Profile : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProfileName(LPWSTR * value) = 0;                // 3
  virtual HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL * value) = 0;       // 4
  virtual HRESULT STDMETHODCALLTYPE get_ProfilePath(LPWSTR * value) = 0;                // 5
  virtual HRESULT STDMETHODCALLTYPE get_DefaultDownloadFolderPath(LPWSTR * value) = 0;  // 6
  virtual HRESULT STDMETHODCALLTYPE put_DefaultDownloadFolderPath(LPCWSTR value) = 0;   // 7
  virtual HRESULT STDMETHODCALLTYPE get_PreferredColorScheme(                           // 8
      COREWEBVIEW2_PREFERRED_COLOR_SCHEME * value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_PreferredColorScheme(  // 9
      COREWEBVIEW2_PREFERRED_COLOR_SCHEME value) = 0;
};

// Obtained with QueryInterface on a profile; a plain cast would call past the end of the vtable on
// a runtime that lacks it. Clearing affects the whole profile and so every web view using it. The
// time range is given in seconds since the Unix epoch as doubles, and ClearBrowsingDataAll takes
// no mask because it clears every kind.
MIDL_INTERFACE("fa740d4b-5eae-4344-a8ad-74be31925397")
ICoreWebView2Profile2 : public ICoreWebView2Profile {
  virtual HRESULT STDMETHODCALLTYPE ClearBrowsingData(  // 10
      COREWEBVIEW2_BROWSING_DATA_KINDS dataKinds,
      ICoreWebView2ClearBrowsingDataCompletedHandler * handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearBrowsingDataInTimeRange(  // 11
      COREWEBVIEW2_BROWSING_DATA_KINDS dataKinds, double startTime, double endTime,
      ICoreWebView2ClearBrowsingDataCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearBrowsingDataAll(  // 12
      ICoreWebView2ClearBrowsingDataCompletedHandler * handler) = 0;
};

// ICoreWebView2_2 … ICoreWebView2_12 add 44 methods (slots 61-104) the host never calls: only
// their number matters, so they are kept as placeholders.
#define QV_WEBVIEW2_PLACEHOLDER(n) virtual HRESULT STDMETHODCALLTYPE placeholder_##n() = 0
// Reached from ICoreWebView2 by QueryInterface, for the sake of get_Profile alone. The base ends
// at slot 60 and the 44 placeholders fill 61 to 104, which puts get_Profile at 105. The number in
// a placeholder is only part of its name; its position decides the slot, so removing or repeating
// one moves get_Profile. Placeholders have no real parameter list and must not be called.
MIDL_INTERFACE("f75f09a8-667e-4983-88d6-c8773f315e84")
ICoreWebView2_13 : public ICoreWebView2 {
  QV_WEBVIEW2_PLACEHOLDER(61);
  QV_WEBVIEW2_PLACEHOLDER(62);
  QV_WEBVIEW2_PLACEHOLDER(63);
  QV_WEBVIEW2_PLACEHOLDER(64);
  QV_WEBVIEW2_PLACEHOLDER(65);
  QV_WEBVIEW2_PLACEHOLDER(66);
  QV_WEBVIEW2_PLACEHOLDER(67);
  QV_WEBVIEW2_PLACEHOLDER(68);
  QV_WEBVIEW2_PLACEHOLDER(69);
  QV_WEBVIEW2_PLACEHOLDER(70);
  QV_WEBVIEW2_PLACEHOLDER(71);
  QV_WEBVIEW2_PLACEHOLDER(72);
  QV_WEBVIEW2_PLACEHOLDER(73);
  QV_WEBVIEW2_PLACEHOLDER(74);
  QV_WEBVIEW2_PLACEHOLDER(75);
  QV_WEBVIEW2_PLACEHOLDER(76);
  QV_WEBVIEW2_PLACEHOLDER(77);
  QV_WEBVIEW2_PLACEHOLDER(78);
  QV_WEBVIEW2_PLACEHOLDER(79);
  QV_WEBVIEW2_PLACEHOLDER(80);
  QV_WEBVIEW2_PLACEHOLDER(81);
  QV_WEBVIEW2_PLACEHOLDER(82);
  QV_WEBVIEW2_PLACEHOLDER(83);
  QV_WEBVIEW2_PLACEHOLDER(84);
  QV_WEBVIEW2_PLACEHOLDER(85);
  QV_WEBVIEW2_PLACEHOLDER(86);
  QV_WEBVIEW2_PLACEHOLDER(87);
  QV_WEBVIEW2_PLACEHOLDER(88);
  QV_WEBVIEW2_PLACEHOLDER(89);
  QV_WEBVIEW2_PLACEHOLDER(90);
  QV_WEBVIEW2_PLACEHOLDER(91);
  QV_WEBVIEW2_PLACEHOLDER(92);
  QV_WEBVIEW2_PLACEHOLDER(93);
  QV_WEBVIEW2_PLACEHOLDER(94);
  QV_WEBVIEW2_PLACEHOLDER(95);
  QV_WEBVIEW2_PLACEHOLDER(96);
  QV_WEBVIEW2_PLACEHOLDER(97);
  QV_WEBVIEW2_PLACEHOLDER(98);
  QV_WEBVIEW2_PLACEHOLDER(99);
  QV_WEBVIEW2_PLACEHOLDER(100);
  QV_WEBVIEW2_PLACEHOLDER(101);
  QV_WEBVIEW2_PLACEHOLDER(102);
  QV_WEBVIEW2_PLACEHOLDER(103);
  QV_WEBVIEW2_PLACEHOLDER(104);
  virtual HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile * *value) = 0;  // 105
};
#undef QV_WEBVIEW2_PLACEHOLDER

// These use the underlying macro directly because the wrapper above is already undefined. The same
// rule holds: the numbers must agree with the MIDL_INTERFACE strings. For the last three, a wrong
// id would look like a runtime that is too old, since QueryInterface would answer E_NOINTERFACE.
__CRT_UUID_DECL(ICoreWebView2ClearBrowsingDataCompletedHandler, 0xe9710a06, 0x1d1d, 0x49b2, 0x82,
                0x34, 0x22, 0x6f, 0x35, 0x84, 0x6a, 0xe5)
__CRT_UUID_DECL(ICoreWebView2Profile, 0x79110ad3, 0xcd5d, 0x4373, 0x8b, 0xc3, 0xc6, 0x06, 0x58,
                0xf1, 0x7a, 0x5f)
__CRT_UUID_DECL(ICoreWebView2Profile2, 0xfa740d4b, 0x5eae, 0x4344, 0xa8, 0xad, 0x74, 0xbe, 0x31,
                0x92, 0x53, 0x97)
__CRT_UUID_DECL(ICoreWebView2_13, 0xf75f09a8, 0x667e, 0x4983, 0x88, 0xd6, 0xc8, 0x77, 0x3f, 0x31,
                0x5e, 0x84)
