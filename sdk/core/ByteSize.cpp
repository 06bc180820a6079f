/*
 * Prints a byte count in the largest binary unit it reaches, up to GB, with one decimal from KB
 * upwards: 1536 gives "1.5 KB".
 */
#include "sdk/core/ByteSize.h"

#include <fmt/format.h>

namespace Talvoren {

std::string ByteSize::toString() const
{
	if (m_bytes < (1u << 10))
		return fmt::format("{} bytes", m_bytes);
	if (m_bytes < (1u << 20))
		return fmt::format("{:.1f} KB", static_cast<double>(m_bytes) / 1024.0);
	if (m_bytes < (1u << 30))
		return fmt::format("{:.1f} MB", mb());
	return fmt::format("{:.1f} GB", static_cast<double>(m_bytes) / (1024.0 * 1024.0 * 1024.0));
}

}    // namespace Talvoren
