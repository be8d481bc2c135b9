// The admission rules of LumidorCluster, as the platform's webhook applies
// them to an object being created, changed or deleted. The warnings lists
// are always empty.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/lumidor_cluster.h"
#include "util/error.h"

namespace lumadm::apis {

void Default(const LumidorCluster& cluster);
Result<std::vector<std::string>> ValidateCreate(const LumidorCluster& cluster);
Result<std::vector<std::string>> ValidateUpdate(const LumidorCluster& cluster, const nlohmann::json& old_object);
Result<std::vector<std::string>> ValidateDelete(const LumidorCluster& cluster);

// The violation messages of a DNS-1035 label, worded as Kubernetes words
// them; empty when the text is one.
std::vector<std::string> DNS1035LabelViolations(std::string_view text);

// Where the admission rules log ("lumidorcluster-webhook", information level).
// Tests replace it; the default writes to the diagnostic log.
using WebhookLogger = std::function<void(const std::string& message,
                                         const std::vector<std::pair<std::string, std::string>>& pairs)>;
void SetWebhookLogger(WebhookLogger logger);

}  // namespace lumadm::apis
