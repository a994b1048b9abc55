// The fixed table of the services the game can ask for by name, the reply
// every service gives to a command it does not know, and the handler of the
// services that need no behaviour.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"

// A name and its command handler. Entries are static data; a session object
// points at one for its whole life.
struct ServiceEntry {
    const char *name;
    ServiceHandler handler;
};

constexpr int kServiceCount = 37;
constexpr int kUnhandledPairsMax = 256;

// 3DS result codes the service layer answers with.
constexpr uint32_t kResultNoSuchService = 0xD8E06406;
constexpr uint32_t kResultPortNotFound = 0xD88007FA;

// The 37 entries in lookup order. Not const only because session objects
// hold plain entry pointers; nothing writes it.
extern ServiceEntry service_table[kServiceCount];

// The entry whose name equals `name` exactly (case-sensitive, table order),
// or null. Session kinds that only a service hands out are never found here.
ServiceEntry *service_lookup(const char *name);

// The shared fall-back: logs "svc: unhandled %s command %08x (replying
// success)" once per (header word, service) while the list of 256 pairs has
// room (every time for a new pair once it is full), then writes the bare
// success reply. Services compare by name, so fixed names such as "cfg:u"
// are shared by every entry that reports under them.
void service_reply_unhandled(const char *service_name, uint32_t *cmd);
void service_reply_unhandled(const ServiceEntry *entry, uint32_t *cmd);

// The handler of the services that need no behaviour: the fall-back under
// the session's own entry.
void service_stub_handle(GuestThread *thread, uint32_t *cmd, KernelObject *session);

// Tests only: the list of logged pairs starts empty again.
void service_unhandled_test_reset();
