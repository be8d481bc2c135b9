/*
 * Fixes glibc's lookup sources per database in builds that define LUMADM_STATIC; otherwise it does
 * nothing.
 */
#include "http/name_services.h"

#include <nss.h>

namespace lumadm::http {

void UseBuiltInNameServices() {
#ifdef LUMADM_STATIC
  __nss_configure_lookup("hosts", "files dns");
  __nss_configure_lookup("passwd", "files");
  __nss_configure_lookup("group", "files");
#endif
}

}  // namespace lumadm::http
