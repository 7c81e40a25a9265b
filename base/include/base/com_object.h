#pragma once
// Small COM objects of our own: a reference-counted implementation of one interface, and a
// handler object whose Invoke calls a function. Used by the WebView2 host for the handlers it
// registers, and by the tests' stand-in runtime and scripted audio system for the objects they
// hand out. Built only for Windows.
#include <windows.h>

#include <unknwn.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace base::win {

using Microsoft::WRL::ComPtr;

// Implements IUnknown for `I` (answering IUnknown and I); the object deletes itself with its last
// reference. Create with make_com<T>(...), which hands out the first reference.
template <class I>
class ComObject : public I {
 public:
  ComObject() = default;
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  virtual ~ComObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(I))) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{0};
};

template <class T, class... Args>
ComPtr<T> make_com(Args&&... args) {
  ComPtr<T> p;
  // Stored without Attach, which adds a reference in mingw-w64's ComPtr and none in others: the
  // one AddRef below is the returned pointer's, the object's only reference.
  *p.GetAddressOf() = new T(std::forward<Args>(args)...);
  p->AddRef();
  return p;
}

// A handler interface (one method, Invoke) answered by a function.
template <class I, class Method = decltype(&I::Invoke)>
class Callback;

template <class I, class... Args>
class Callback<I, HRESULT (I::*)(Args...)> final : public ComObject<I> {
 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_ ? fn_(args...) : S_OK; }

 private:
  std::function<HRESULT(Args...)> fn_;
};

template <class I, class Fn>
ComPtr<I> callback(Fn fn) {
  using Object = Callback<I>;
  ComPtr<Object> object = make_com<Object>(std::move(fn));
  return ComPtr<I>(object.Get());
}

}  // namespace base::win
