/*
 * Defines only the constructor; the link's work is done by its four signals.
 */
#include "ServerLink.h"

ServerLink::ServerLink(QObject *parent) : QObject(parent) {}
