// keydesk's entry: the toolkit creates MyApp and runs its OnInit.
#include "xrcdemo.h"

wxIMPLEMENT_APP_NO_MAIN(MyApp);

int main(int argc, char** argv) { return wxEntry(argc, argv); }
