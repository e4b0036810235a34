#include "UpdaterFixture.h"
