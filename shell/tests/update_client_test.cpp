#include "shell/update_client.h"
