// The extension's one exported entry, standing for NSExtensionMain: it names
// the principal class, from which the framework creates the driver.
#include "HdSmartTokenDriver.h"
#include "tokenkit/TKHost.h"

namespace {

std::shared_ptr<TKSmartCardTokenDriver> CreatePrincipal() { return HdSmartTokenDriver::create(); }

const TKExtensionPrincipal kPrincipal{kTKExtensionVersion, "HdSmartTokenDriver", &CreatePrincipal};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TKExtensionPrincipal* NSExtensionMain() {
    return &kPrincipal;
}
