/* Forced into every target translation unit: every declaration is hidden, so
 * references to data defined in another object are PC-relative too. Only
 * symbols declared with default visibility on purpose go through the GOT. */
#pragma GCC visibility push(hidden)
