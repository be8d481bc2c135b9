// Kinds are named by (apiVersion, kind); discovery turns them into a resource
// path and a scope.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lumadm::kube {

struct Kind {
  std::string api_version;  // "v1", "apps/v1", "vantrel.com/v1alpha1"
  std::string kind;         // "ConfigMap"

  std::string Group() const;    // "" for the core group
  std::string Version() const;  // "v1"
  bool operator==(const Kind&) const = default;
};

// The kind an object says it is.
Kind KindOf(const nlohmann::json& object);

namespace kinds {
inline const Kind Namespace{"v1", "Namespace"};
inline const Kind Node{"v1", "Node"};
inline const Kind Pod{"v1", "Pod"};
inline const Kind Service{"v1", "Service"};
inline const Kind Endpoints{"v1", "Endpoints"};
inline const Kind ConfigMap{"v1", "ConfigMap"};
inline const Kind Secret{"v1", "Secret"};
inline const Kind ServiceAccount{"v1", "ServiceAccount"};
inline const Kind PersistentVolume{"v1", "PersistentVolume"};
inline const Kind PersistentVolumeClaim{"v1", "PersistentVolumeClaim"};
inline const Kind StatefulSet{"apps/v1", "StatefulSet"};
inline const Kind Deployment{"apps/v1", "Deployment"};
inline const Kind Lease{"coordination.k8s.io/v1", "Lease"};
inline const Kind CustomResourceDefinition{"apiextensions.k8s.io/v1", "CustomResourceDefinition"};
inline const Kind CassandraDatacenter{"cassandra.vantrel.com/v1beta1", "CassandraDatacenter"};
}  // namespace kinds

// Light accessors for object metadata ("" when absent).
std::string NameOf(const nlohmann::json& object);
std::string NamespaceOf(const nlohmann::json& object);
std::string ResourceVersionOf(const nlohmann::json& object);

// A fresh object of this kind: {"apiVersion", "kind", "metadata": {"name"}}.
nlohmann::json NewObject(const Kind& kind, const std::string& name);

}  // namespace lumadm::kube
