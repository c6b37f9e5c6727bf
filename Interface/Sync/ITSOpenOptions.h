#pragma once

// `ITSOpenOptions` is declared with the client that reads it.
#include "Sync/ITSClient.h"
