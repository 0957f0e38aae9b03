/*
 * Holds the printed method names and stops on numbers outside their table, such as 3.
 */
#include "cluster/method.h"

#include "base/console.h"

const char* const METHOD_NAMES[METHOD_COUNT] = {"FCM", "AGG", "FCM & AGG"};

void check_method(int method)
{
    if (method < 0 || method >= METHOD_COUNT)
        fail("Clusterverfahren %d, erlaubt sind 0 (FCM), 1 (AGG) und 2 (FCM & AGG)", method);
}
