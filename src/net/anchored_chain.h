#pragma once

#include <QList>
#include <QSslCertificate>

namespace orvex {

// Whether the chain a peer sent (its own certificate first) verifies with the
// anchors as the only trusted roots: signatures, validity and server use
// checked, nothing of the system's trust consulted. An anchor that is itself
// issued by another authority counts as a root all the same.
bool chainLeadsToAnchors(const QList<QSslCertificate> &sentChain, const QList<QSslCertificate> &anchors);

} // namespace orvex
