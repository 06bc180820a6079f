/*
 * Ties an interaction to an optional QObject parent, which deletes it along with itself.
 */
#include "sdk/display/Interaction.h"

namespace Talvoren {

Interaction::Interaction(QObject* parent)
    : QObject(parent)
{
}

Interaction::~Interaction() = default;

}    // namespace Talvoren
