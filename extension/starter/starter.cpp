#include "extension/starter/starter.h"

#include "extension/initializer/initializer.h"

namespace extension::starter {
namespace {

// Calls Destroy when the start-up task leaves Start, by return or by exception.
class DestroyOnExit {
 public:
  explicit DestroyOnExit(const std::shared_ptr<api::Handler>& handler) : handler_(handler) {}
  ~DestroyOnExit() { handler_->Destroy(); }
  DestroyOnExit(const DestroyOnExit&) = delete;
  DestroyOnExit& operator=(const DestroyOnExit&) = delete;

 private:
  const std::shared_ptr<api::Handler>& handler_;
};

}  // namespace

void Start(const std::shared_ptr<api::Handler>& handler, const std::vector<std::string>& arguments) {
  DestroyOnExit destroy(handler);
  initializer::Initializer{}.Init(handler, arguments);
}

}  // namespace extension::starter
