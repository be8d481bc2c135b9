// Names made usable in Kubernetes object names and label values.
#pragma once

#include <string>
#include <string_view>

namespace lumadm {

// The text as an object name part: a DNS-1035 label (at most 63 characters
// of a-z, 0-9 and "-", starting with a letter, ending with a letter or digit)
// is returned unchanged; otherwise the text is lower-cased, "_" becomes "-",
// and the runs matching [a-z]([-a-z0-9]*[a-z0-9])? are joined. Nothing is
// shortened. "Test Cluster" gives "testcluster".
std::string DNSSafeName(std::string_view text);

// The text as a label value: blanks removed, then the runs matching
// (([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])? joined. Nothing is shortened.
// "Test Cluster" gives "TestCluster".
std::string LabelSafeValue(std::string_view text);

bool IsDNS1035Label(std::string_view text);

}  // namespace lumadm
