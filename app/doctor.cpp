#include "app/doctor.h"

#include "app/version.h"
#include "media/ollama.h"
#include "media/tools.h"

#include <algorithm>

namespace lumbra {

Json doctor(const std::string& endpoint, const std::string& target_model) {
  Json tools = Json::array();
  for (const auto& row : tool_versions())
    tools.push_back(Json{{"name", row.name}, {"detail", row.detail}, {"ok", row.ok}});

  const auto listed = list_models(endpoint);
  Json models = Json::array();
  bool present = false;
  if (listed) {
    for (const auto& model : listed.value()) {
      models.push_back(model.name);
      present = present || model.name == target_model;  // exact: no default tag
    }
  }

  Json report = json_object(8);
  report["tools"] = std::move(tools);
  report["ollamaReachable"] = listed.ok();
  report["ollamaEndpoint"] = endpoint;  // as given, not normalised
  report["models"] = std::move(models);
  report["targetModel"] = target_model;
  report["targetModelPresent"] = present;
  report["ollamaError"] = listed ? Json(nullptr) : Json(listed.error());
  report["version"] = APP_VERSION;
  return report;
}

}  // namespace lumbra
