// The vocabulary of the imported pods, shared by the pod template, the
// StatefulSets that adopt the pods, the management-API client and every read
// of a pod: label keys and values, the node states, the server container and
// its management-API port. Defined here only.
#pragma once

namespace lumadm::migrate::pods {

// Label keys of an imported pod (the ones the operator gives StatefulSet pods).
inline constexpr const char* kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr const char* kNameLabel = "app.kubernetes.io/name";
inline constexpr const char* kCreatedByLabel = "app.kubernetes.io/created-by";
inline constexpr const char* kVersionLabel = "app.kubernetes.io/version";
inline constexpr const char* kInstanceLabel = "app.kubernetes.io/instance";
inline constexpr const char* kPodNameLabel = "statefulset.kubernetes.io/pod-name";
inline constexpr const char* kNodeStateLabel = "cassandra.vantrel.com/node-state";
inline constexpr const char* kSeedNodeLabel = "cassandra.vantrel.com/seed-node";
inline constexpr const char* kRackLabel = "cassandra.vantrel.com/rack";
inline constexpr const char* kClusterLabel = "cassandra.vantrel.com/cluster";
inline constexpr const char* kDatacenterLabel = "cassandra.vantrel.com/datacenter";
// Labels of the Kubernetes nodes the pods are placed by.
inline constexpr const char* kZoneLabel = "topology.kubernetes.io/zone";
inline constexpr const char* kHostnameLabel = "kubernetes.io/hostname";

// Values of the managed-by and name labels.
inline constexpr const char* kManagedByOperator = "cass-operator";
inline constexpr const char* kAppName = "cassandra";

// The node states of kNodeStateLabel: created with the database stopped,
// then started through the management API.
inline constexpr const char* kNodeStateReadyToStart = "Ready-to-Start";
inline constexpr const char* kNodeStateStarted = "Started";

// The server container, and the named port of its management API.
inline constexpr const char* kServerContainer = "cassandra";
inline constexpr const char* kMgmtApiPortName = "mgmt-api-http";
inline constexpr int kMgmtApiPort = 8080;

}  // namespace lumadm::migrate::pods
