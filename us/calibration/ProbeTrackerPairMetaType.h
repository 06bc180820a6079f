#pragma once

// Keys in Qt variants (item data of lists and combo boxes): include where a
// key goes into or comes out of a QVariant. Kept apart from the key's own
// header so that code without Qt does not receive Qt's keyword macros.

#include "us/calibration/ProbeTrackerPair.h"

#include <QMetaType>

Q_DECLARE_METATYPE(Talvoren::US::ProbeTrackerPair)
