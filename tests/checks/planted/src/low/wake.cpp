// A worker woken by a semaphore.
#include <semaphore>

std::binary_semaphore go{0};
