#include "cmd/server/startup.h"

// SERVER_EDITION is set by the build: kServer, kServerLogin or kServerBasic.
int main() { return server::Run(models::Edition::SERVER_EDITION); }
