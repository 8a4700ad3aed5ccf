// A shared library that the image-cache tests load and unload.
extern "C" __attribute__((visibility("default"))) int tarvo_test_image_function(int x) { return x + 1; }
