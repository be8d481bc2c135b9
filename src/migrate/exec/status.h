// The ring as nodetool "status" lists it, turned into the record's node entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apis/cluster_config.h"
#include "migrate/exec/runner.h"
#include "util/error.h"

namespace lumadm::migrate::exec {

// Runs nodetool "status" and parses its output; the run's error is returned unchanged.
Result<std::vector<apis::NodeInfo>> RetrieveStatusFromNodetool(const std::string& nodetool_path,
                                                               ToolCredentials creds);

// Entries with address, host ID, rack and ordinal (per rack name, in listing
// order across all datacenters). Columns are found by counting from the ends
// of a line, never by position, since a wide load shifts every later column.
// Output without a header line ("-- ..."), a header of fewer than four
// fields, or a node line of fewer than three fields is an error naming it.
Result<std::vector<apis::NodeInfo>> parseNodetoolOutput(std::string_view output);

// The entries of one datacenter's nodes, ordinals counted over those alone
// (per rack, in listing order). A listing with no node of that datacenter
// is an error naming the datacenters it has.
Result<std::vector<apis::NodeInfo>> DatacenterNodes(std::string_view output, std::string_view datacenter);

// Runs nodetool "status" and returns DatacenterNodes of its output.
Result<std::vector<apis::NodeInfo>> RetrieveDatacenterNodes(const std::string& nodetool_path, ToolCredentials creds,
                                                            std::string_view datacenter);

// One node of the ring as this host's nodetool "status" shows it.
struct RingMember {
  std::string datacenter;  // of the "Datacenter: " heading above it
  std::string state;       // the status and state letters, such as "UN" or "DN"
  std::string address;
  std::string host_id;
};

// Every node line of the listing with its datacenter and state. Errors as
// parseNodetoolOutput.
Result<std::vector<RingMember>> parseRing(std::string_view output);

}  // namespace lumadm::migrate::exec
