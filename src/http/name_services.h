// Name services of a static executable. glibc's getaddrinfo and getpwuid
// follow /etc/nsswitch.conf, and for a service other than "files" and "dns"
// (sss, ldap, systemd, resolve, mymachines, ...) they would load the host's
// libnss_*.so, built for another glibc than the one linked in: at best the
// lookup fails, at worst the process crashes. A static lumadm therefore asks
// only the services built into it: host names from /etc/hosts, then DNS
// (/etc/resolv.conf); users and groups from /etc/passwd and /etc/group.
// A dynamic build keeps the host's configuration.
#pragma once

namespace lumadm::http {

// Call once at start, before any lookup. Does nothing in a dynamic build.
void UseBuiltInNameServices();

}  // namespace lumadm::http
