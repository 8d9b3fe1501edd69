// libexec/TovikVPNHelper: the root helper as systemd starts it. It takes no
// arguments and nothing from its environment: its keys come from its own
// bundle's share/Info.json and its paths are the system's.
#include "TovikVPNHelper/daemon/HelperStartup.hpp"

int main() { return tovik::runHelper(tovik::HelperRun::production()); }
