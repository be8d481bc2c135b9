// Names made usable in Kubernetes object names and label values.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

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

// A name the API server accepts as a DNS-1123 label (namespaces, and the
// objects register names): at most 63 characters of a-z, 0-9 and "-",
// starting and ending with a letter or digit. The error names `what` and
// shows the value with its odd bytes escaped, in the API server's words.
Result<> CheckDNS1123Label(std::string_view what, std::string_view value);

}  // namespace lumadm
