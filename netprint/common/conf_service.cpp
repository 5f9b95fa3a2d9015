// The services-database side of the configuration module, in a file of its
// own: quayd alone looks ports up, and a statically linked quayd-spool then
// takes in nothing of the name-service machinery.
#include "netprint/common/conf.h"

#include <netdb.h>
#include <netinet/in.h>

int service_port(const char *service, const char *protocol, int default_port) {
    const servent *s = getservbyname(service, protocol);
    if (!s) return default_port;
    return ntohs(static_cast<uint16_t>(s->s_port));
}
