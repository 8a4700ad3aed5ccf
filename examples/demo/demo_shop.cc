#include "demo_shop.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

#include <tarvo/dispatch_queue.h>

namespace demo {

namespace plat = tarvo::plat;

// The shop's classes are classes of the object runtime: each registers the
// methods it implements under their selectors (PLAT_DEFINE_CLASS below), so
// the agent's view and action capture sees them run.

// Keeps the name of the product a user selected. The table holds its
// delegate weakly; the controller keeps it.
class CatalogTableDelegate : public plat::Object {
  PLAT_OBJECT(CatalogTableDelegate)
  explicit CatalogTableDelegate(plat::Class* cls = nullptr) : plat::Object(cls) {}
  std::string selected;
};

// The catalogue screen: a table of the products, built when its view loads.
class CatalogController : public plat::UIViewController {
  PLAT_OBJECT(CatalogController)
  explicit CatalogController(plat::Class* cls = nullptr) : plat::UIViewController(cls) {}
  std::shared_ptr<plat::UITableView> table;
  std::shared_ptr<CatalogTableDelegate> table_delegate;
};

// The application's delegate: answers the main window.
class ShopAppDelegate : public plat::Object {
  PLAT_OBJECT(ShopAppDelegate)
  explicit ShopAppDelegate(plat::Class* cls = nullptr) : plat::Object(cls) {}
  std::shared_ptr<plat::UIWindow> window;
};

// The delegate of the session that loads pages of the old catalogue: counts
// the bytes, prints the task's metrics and counts the task as done at its
// end (the counter is the shop's).
class CatalogSessionDelegate : public plat::URLSessionDelegate {
  PLAT_OBJECT(CatalogSessionDelegate)
  explicit CatalogSessionDelegate(plat::Class* cls = nullptr) : plat::URLSessionDelegate(cls) {}
  std::shared_ptr<int> done;
  size_t bytes = 0;
};

// Receives what the offers page posts to "shop".
class PageMessageHandler : public plat::Object {
  PLAT_OBJECT(PageMessageHandler)
  explicit PageMessageHandler(plat::Class* cls = nullptr) : plat::Object(cls) {}
  bool loaded = false;
};

PLAT_DEFINE_CLASS(CatalogTableDelegate, plat::Object) {
  builder.Method(plat::kTableViewDidSelectRow, [](CatalogTableDelegate* self, std::shared_ptr<plat::UITableView> table,
                                                  plat::IndexPath path) {
    std::shared_ptr<plat::UITableViewCell> cell = table->cellForRowAtIndexPath(path);
    self->selected = cell ? cell->textLabel()->text().value_or("") : "";
    std::printf("tarvo_demo: the user selected \"%s\"\n", self->selected.c_str());
  });
}

PLAT_DEFINE_CLASS(CatalogController, plat::UIViewController) {
  builder.Method("viewDidLoad", [](CatalogController* self) {
    plat::SendSuper<void>(CatalogController::StaticClass(), self, "viewDidLoad");
    self->table = std::make_shared<plat::UITableView>();
    self->table->setAccessibilityIdentifier(std::string("catalog"));
    for (size_t row = 0; row < Shop::Products().size(); ++row) {
      auto cell = std::make_shared<plat::UITableViewCell>();
      cell->textLabel()->setText(Shop::Products()[row]);
      self->table->setCell({0, static_cast<int64_t>(row)}, cell);
    }
    self->view()->addSubview(self->table);
    self->table_delegate = std::make_shared<CatalogTableDelegate>();
    self->table->setDelegate(self->table_delegate);
  });
}

PLAT_DEFINE_CLASS(ShopAppDelegate, plat::Object) {
  builder.Method("window", [](ShopAppDelegate* self) { return self->window; });
}

// The delegate's callbacks run on the session's delegate queue (here the
// main queue), in this order for each task.
PLAT_DEFINE_CLASS(CatalogSessionDelegate, plat::URLSessionDelegate) {
  builder.Method(plat::kURLSessionDidReceiveData,
                 [](CatalogSessionDelegate* self, std::shared_ptr<plat::URLSession>,
                    std::shared_ptr<plat::URLSessionDataTask>, plat::Data data) { self->bytes += data.size(); });
  builder.Method(plat::kURLSessionDidFinishCollectingMetrics,
                 [](CatalogSessionDelegate*, std::shared_ptr<plat::URLSession>,
                    std::shared_ptr<plat::URLSessionTask> task,
                    std::shared_ptr<const plat::URLSessionTaskMetrics> metrics) {
                   std::printf("tarvo_demo: task %llu took %.0f ms\n",
                               static_cast<unsigned long long>(task->taskIdentifier()),
                               metrics->taskInterval.duration * 1000);
                 });
  builder.Method(plat::kURLSessionDidCompleteWithError,
                 [](CatalogSessionDelegate* self, std::shared_ptr<plat::URLSession>,
                    std::shared_ptr<plat::URLSessionTask> task, std::optional<plat::NetError> error) {
                   ++*self->done;
                   if (error) {
                     std::fprintf(stderr, "tarvo_demo: GET /catalog/2019 failed: %s\n", error->ToString().c_str());
                   } else {
                     std::printf("tarvo_demo: GET /catalog/2019 answered %d (%zu bytes)\n",
                                 task->response()->statusCode(), self->bytes);
                   }
                 });
}

PLAT_DEFINE_CLASS(PageMessageHandler, plat::Object) {
  builder.Method(plat::kWKDidReceiveScriptMessageSelector,
                 [](PageMessageHandler* self, std::shared_ptr<plat::WKUserContentController>,
                    std::shared_ptr<plat::WKScriptMessage> message) {
                   if (message->body().AsString() == "loaded") self->loaded = true;
                 });
}

namespace {

// Runs the session's and the connection's callbacks on the main thread.
void OnMainQueue(std::function<void()> block) { plat::MainQueue()->Async(std::move(block)); }

// The offers page: it asks the service for today's offers and, once they
// are in, tells the shop and then fails on them (a script error).
std::string OffersPage() {
  return std::string(R"(<!DOCTYPE html>
<html><head><title>Offers</title></head>
<body><h1>Today's offers</h1>
<script>
var request = new XMLHttpRequest();
request.open('GET', ')") + kPageRequestPath + R"(');
request.addEventListener('load', function () {
  window.webkit.messageHandlers.shop.postMessage('loaded');
  setTimeout(function () { throw new TypeError(')" + kPageError + R"('); }, 0);
});
request.send();
</script>
</body></html>)";
}

}  // namespace

const std::vector<ShopRequest>& ShopRequests() {
  static const std::vector<ShopRequest> requests = {
      {"GET", "/app/catalog", true},
      {"POST", "/app/cart", true},
      {"GET", "/catalog/2019", true},
      {"GET", "/app/offers", false},
  };
  return requests;
}

const std::vector<std::string>& Shop::Products() {
  static const std::vector<std::string> products = {"Espresso cups", "Milk jug", "Coffee grinder"};
  return products;
}

Shop::Shop(std::string host) : host_(std::move(host)) {
  const plat::URLSessionConfiguration configuration = plat::URLSessionConfiguration::defaultSessionConfiguration();
  session_ = plat::URLSession::sessionWithConfiguration(configuration, nullptr, &OnMainQueue);
  auto session_delegate = std::make_shared<CatalogSessionDelegate>();
  session_delegate->done = requests_done_;
  session_delegate_ = session_delegate;
  delegate_session_ = plat::URLSession::sessionWithConfiguration(configuration, session_delegate_, &OnMainQueue);

  auto window = std::make_shared<plat::UIWindow>();
  window->setRootViewController(std::make_shared<CatalogController>());
  window_ = window;
  auto app_delegate = std::make_shared<ShopAppDelegate>();
  app_delegate->window = window;
  app_delegate_ = app_delegate;
  plat::UIApplication::sharedApplication()->setDelegate(app_delegate_);
}

Shop::~Shop() {
  session_->invalidateAndCancel();
  delegate_session_->invalidateAndCancel();
}

int Shop::requestsDone() const { return *requests_done_; }

std::string Shop::Url(const std::string& path) const { return "https://" + host_ + path; }

void Shop::SendRequests() {
  // What the completion handlers do: count the request as done, print the
  // answer.
  auto finished = [done = requests_done_](std::string what) {
    return [done, what](const std::optional<plat::Data>&, const std::optional<plat::HTTPURLResponse>& response,
                        const std::optional<plat::NetError>& error) {
      ++*done;
      if (error) {
        std::fprintf(stderr, "tarvo_demo: %s failed: %s\n", what.c_str(), error->ToString().c_str());
      } else {
        std::printf("tarvo_demo: %s answered %d\n", what.c_str(), response->statusCode());
      }
    };
  };
  const std::vector<ShopRequest>& requests = ShopRequests();
  // A data task with a completion handler.
  plat::URLRequest catalog(*plat::URL::URLWithString(Url(requests[0].path)));
  session_->dataTaskWithRequest(catalog, finished("GET /app/catalog"))->resume();
  // An upload task: the cart's content as the body.
  plat::URLRequest cart(*plat::URL::URLWithString(Url(requests[1].path)));
  cart.setHTTPMethod(requests[1].method);
  cart.setValue("application/json", "Content-Type");
  session_->uploadTaskWithRequest(cart, plat::Data(R"({"sku":"A-100","qty":2})"), finished("POST /app/cart"))
      ->resume();
  // A page of the old catalogue that is gone (404), through the session
  // whose delegate follows the task.
  delegate_session_->dataTaskWithRequest(plat::URLRequest(*plat::URL::URLWithString(Url(requests[2].path))))->resume();
  // The older URL connection.
  auto offers = finished("GET /app/offers (connection)");
  plat::URLConnection::sendAsynchronousRequest(
      plat::URLRequest(*plat::URL::URLWithString(Url(requests[3].path))), &OnMainQueue,
      [offers](const std::optional<plat::HTTPURLResponse>& response, const std::optional<plat::Data>& data,
               const std::optional<plat::NetError>& error) { offers(data, response, error); });
}

void Shop::ShowCatalog() { window_->makeKeyAndVisible(); }

void Shop::SelectProduct(int row) {
  auto catalog = std::static_pointer_cast<CatalogController>(window_->rootViewController());
  catalog->table->selectRowAtIndexPath({0, row});
}

void Shop::LoadOffersPage() {
  auto configuration = std::make_shared<plat::WKWebViewConfiguration>();
  auto handler = std::make_shared<PageMessageHandler>();
  configuration->userContentController()->addScriptMessageHandler(handler, "shop");
  page_handler_ = handler;
  web_view_ = std::make_shared<plat::WKWebView>(configuration);
  web_view_->loadHTMLString(OffersPage(), plat::URL::URLWithString(Url("/app/offers")));
}

bool Shop::pageLoaded() const {
  return page_handler_ && std::static_pointer_cast<PageMessageHandler>(page_handler_)->loaded;
}

}  // namespace demo
