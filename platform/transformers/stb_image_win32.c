// The cross build's image decoder: Debian ships stb's compiled decoder for Linux alone.
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
