/*
 * Builds the environment report as one JSON object: the rows from tool_versions, the model names
 * listed by the chosen engine, and whether the target model is among them. A failed model list is
 * not an error here. It leaves the name list empty, marks the service unreachable and carries the
 * failure text under ollamaError.
 */
#include "app/doctor.h"

#include "app/version.h"
#include "media/ollama.h"
#include "media/openai.h"
#include "media/tools.h"

#include <algorithm>

namespace lumbra {

namespace {

Expected<std::vector<std::string>> model_names(Engine engine, const std::string& endpoint,
                                               const std::string& key,
                                               const std::string& no_key_advice) {
  // Either engine yields plain names. The OpenAI-compatible list already gives them, while the
  // Ollama list gives records whose names are copied out; its failure is passed on as the same
  // error text.
  if (engine == Engine::OpenAi) return list_openai_models(endpoint, key, no_key_advice);
  const auto listed = list_models(endpoint);
  if (!listed) return Failure{listed.error()};
  std::vector<std::string> names;
  for (const auto& model : listed.value()) names.push_back(model.name);
  return names;
}

}  // namespace

std::optional<Engine> engine_named(std::string_view name) {
  // The match is exact and case-sensitive, so "Ollama" yields nothing.
  if (name == "ollama") return Engine::Ollama;
  if (name == "openai") return Engine::OpenAi;
  return std::nullopt;
}

Json doctor(Engine engine, const std::string& endpoint, const std::string& target_model,
            const std::string& key, const std::string& no_key_advice) {
  Json tools = Json::array();
  for (const auto& row : tool_versions())
    tools.push_back(Json{{"name", row.name}, {"detail", row.detail}, {"ok", row.ok}});

  const auto listed = model_names(engine, endpoint, key, no_key_advice);
  Json models = Json::array();
  bool present = false;
  if (listed) {
    for (const auto& name : listed.value()) {
      models.push_back(name);
      present = present || name == target_model;  // exact: no default tag
    }
  }

  Json report = json_object(9);
  report["tools"] = std::move(tools);
  report["ollamaReachable"] = listed.ok();
  report["ollamaEndpoint"] = endpoint;  // as given, not normalised
  report["models"] = std::move(models);
  report["targetModel"] = target_model;
  report["targetModelPresent"] = present;
  report["ollamaError"] = listed ? Json(nullptr) : Json(listed.error());
  report["version"] = APP_VERSION;
  report["engine"] = engine == Engine::OpenAi ? "openai" : "ollama";
  return report;
}

}  // namespace lumbra
