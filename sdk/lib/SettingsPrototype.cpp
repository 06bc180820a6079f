/*
 * Rejects a null algorithm at construction, so that algorithm() can dereference without a check,
 * and on destruction releases the algorithm before its data.
 */
#include "sdk/lib/SettingsPrototype.h"

#include <stdexcept>

namespace Talvoren {

SettingsPrototype::SettingsPrototype(OwningDataList standIns, std::unique_ptr<Algorithm> algorithm)
	: m_standIns(std::move(standIns)), m_algorithm(std::move(algorithm))
{
	if (!m_algorithm)
		throw std::invalid_argument("A settings prototype needs an algorithm.");
}

SettingsPrototype::~SettingsPrototype()
{
	m_algorithm.reset();    // it may refer to the stand-ins
}

}    // namespace Talvoren
