/*
 * Registers RecordingHandler's script-message method, which appends each message's name, body and
 * web view to `received` in arrival order.
 */
#include "tests/platform_webview/web_view_support.h"

namespace webview_test {

PLAT_DEFINE_CLASS(RecordingHandler, plat::Object) {
  builder.Method(plat::kWKDidReceiveScriptMessageSelector,
                 [](RecordingHandler* self, std::shared_ptr<plat::WKUserContentController>,
                    std::shared_ptr<plat::WKScriptMessage> message) {
                   self->received.push_back({message->name(), message->body(), message->webView()});
                 });
}

}  // namespace webview_test
