// The demo host's own application, a small shop, written the way a host
// writes it: with the platform classes of the installed headers
// (<tarvo/url_session.h>, <tarvo/ui.h>, <tarvo/web_view.h>), which the
// agent observes once it has started.
//
//  - the application: the shop's delegate of UIApplication answers its main
//    window, whose root is CatalogController, a view controller of the
//    shop's own that builds a table of products when its view loads. The
//    shop makes them when it starts (before the agent does: the agent finds
//    the main window's controllers through the application's delegate);
//    ShowCatalog() puts the window on screen, SelectProduct() is a user's tap
//    on a row.
//  - SendRequests(): four HTTPS requests to the shop's service, each through
//    another part of the URL layer:
//      GET  /app/catalog      a session's data task with a completion handler
//      POST /app/cart         a session's upload task with a completion handler
//      GET  /catalog/2019     a data task of a session with a delegate, which
//                             receives the data, the task's metrics and its
//                             end; the service answers 404
//      GET  /app/offers       the older URL connection
//  - LoadOffersPage(): a web view with a small page whose script requests
//    /app/offers/today and then raises an error; the page posts "loaded" to
//    the shop's message handler "shop" when its request has answered.
//
// The service is the local collector (tools/collector), which answers paths
// under /app/ with 200 and others with 404.
//
// Thread safety: main thread only (the UI and the web view are main-thread
// objects; request answers come back on the main queue).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tarvo/ui.h>
#include <tarvo/url_session.h>
#include <tarvo/web_view.h>

namespace demo {

// A request of SendRequests(): its method and path, and whether the agent
// adds trace headers to it (the URL connection's requests get none).
struct ShopRequest {
  std::string method;
  std::string path;
  bool traced;
};
const std::vector<ShopRequest>& ShopRequests();

// The page's request and the text of the error its script raises.
inline constexpr const char kPageRequestPath[] = "/app/offers/today";
inline constexpr const char kPageError[] = "offers.map is not a function";

class Shop {
 public:
  // `host`: the service's host name (its port is 443, mapped by the caller).
  // Makes the main window and the application's delegate.
  explicit Shop(std::string host);
  ~Shop();
  Shop(const Shop&) = delete;
  Shop& operator=(const Shop&) = delete;

  void SendRequests();
  // How many of the requests have been answered (or have failed); failures
  // are printed on standard error.
  int requestsDone() const;

  void ShowCatalog();
  // The products' names, in the table's order.
  static const std::vector<std::string>& Products();
  void SelectProduct(int row);

  void LoadOffersPage();
  bool pageLoaded() const;

 private:
  std::string Url(const std::string& path) const;

  const std::string host_;
  std::shared_ptr<int> requests_done_ = std::make_shared<int>(0);
  std::shared_ptr<tarvo::plat::URLSession> session_;
  std::shared_ptr<tarvo::plat::Object> session_delegate_;
  std::shared_ptr<tarvo::plat::URLSession> delegate_session_;
  std::shared_ptr<tarvo::plat::Object> app_delegate_;
  std::shared_ptr<tarvo::plat::UIWindow> window_;
  std::shared_ptr<tarvo::plat::WKWebView> web_view_;
  std::shared_ptr<tarvo::plat::Object> page_handler_;
};

}  // namespace demo
