/* Stands in for the config.h of ctemplate's own build, which the headers in htmlparser/ include
 * and which no package installs. Of it they need only size_t. */
#ifndef OAUTH_VOQ_THIRD_PARTY_CTEMPLATE_CONFIG_H
#define OAUTH_VOQ_THIRD_PARTY_CTEMPLATE_CONFIG_H
#include <stddef.h>
#endif
