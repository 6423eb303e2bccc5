// The BSD socket API (sockets, socket addresses, name lookup, poll) as the platform spells it.
// Linux spreads it over the headers below and Winsock offers the same calls under other names,
// so code that speaks to sockets includes this header instead of the system's own: this is the
// one place that knows which headers those are.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
