#pragma once

#include <string>

namespace Talvoren {

/// Creates annotations that belong to data of a plug-in's own types. The
/// registry keeps the factories a plug-in hands over; none is required.
class DataAnnotationFactory
{
public:
	explicit DataAnnotationFactory(std::string name) : m_name(std::move(name)) {}
	DataAnnotationFactory(const DataAnnotationFactory&) = delete;
	DataAnnotationFactory& operator=(const DataAnnotationFactory&) = delete;
	virtual ~DataAnnotationFactory() = default;

	const std::string& name() const { return m_name; }

private:
	std::string m_name;
};

}    // namespace Talvoren
