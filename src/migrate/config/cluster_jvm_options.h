// The typed JVM options of the cluster resource, filled from the option
// entries that the configuration copy holds for the JVM options files.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apis/lumidor_cluster.h"
#include "util/error.h"

namespace lumadm::migrate::config {

// Whether a configuration key names a JVM server options file
// ("jvm-server-options", "jvm8-server-options", "jvm11-server-options", ...).
bool IsJvmServerOptionsKey(std::string_view key);

// Sets the jvmOptions fields of the resource's first datacenter from every
// known option key of the JVM options documents, converted to the field's
// kind. The first value that does not convert ends it with an error naming
// the option, the document and the value; fields set before stay set.
// Additional option lines are left alone.
Result<void> GenerateJvmOptions(apis::LumidorCluster& cluster, const std::map<std::string, nlohmann::json>& yamls);

}  // namespace lumadm::migrate::config
