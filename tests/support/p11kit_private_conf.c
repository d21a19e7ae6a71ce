/* Preloaded into the programs a test starts: makes libp11-kit read the
 * test's private configuration (KEYDESK_TEST_P11KIT_DIR, see
 * p11kit_config.h) instead of the machine's. Tests only. */
#define P11_KIT_FUTURE_UNSTABLE_API 1
#include <p11-kit/p11-kit.h>
#include <stdio.h>
#include <stdlib.h>

static char conf[4096], modules[4096];

__attribute__((constructor)) static void keydesk_private_p11kit(void) {
    const char* dir = getenv("KEYDESK_TEST_P11KIT_DIR");
    if (dir == NULL || *dir == '\0') return;
    snprintf(conf, sizeof conf, "%s/pkcs11.conf", dir);
    snprintf(modules, sizeof modules, "%s/modules", dir);
    p11_kit_override_system_files(conf, conf, modules, modules, modules);
}
