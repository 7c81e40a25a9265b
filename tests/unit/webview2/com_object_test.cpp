// Our COM objects live exactly as long as their references: the last Release frees them, and
// with them whatever their handler function holds.
#include "base/com_object.h"

#include <gtest/gtest.h>

#include <memory>

#include "win32/webview2.h"

namespace base::win {
namespace {

class Probe final : public ComObject<IUnknown> {
 public:
  explicit Probe(bool& gone) : gone_(gone) {}
  ~Probe() override { gone_ = true; }

 private:
  bool& gone_;
};

TEST(ComObject, TheLastReferenceFreesTheObject) {
  bool gone = false;
  {
    ComPtr<Probe> first = make_com<Probe>(gone);
    ComPtr<Probe> second = first;
    first.Reset();
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(gone);
}

TEST(ComObject, AFreshObjectHasOneReference) {
  bool gone = false;
  ComPtr<Probe> p = make_com<Probe>(gone);
  p->AddRef();
  EXPECT_EQ(p->Release(), 1u);  // only `p` is left
}

TEST(ComObject, AHandlerLetsGoOfItsFunctionWithItsLastReference) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ComPtr<ICoreWebView2ExecuteScriptCompletedHandler> handler =
      callback<ICoreWebView2ExecuteScriptCompletedHandler>(
          [held = std::move(held)](HRESULT, LPCWSTR) { return *held == 7 ? S_OK : E_FAIL; });
  EXPECT_EQ(handler->Invoke(S_OK, L"null"), S_OK);
  EXPECT_FALSE(watch.expired());
  handler.Reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace base::win
