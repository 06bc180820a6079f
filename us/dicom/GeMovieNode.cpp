/*
 * Walks the nested movie sequences of a GE data set one item at a time and gives access to the
 * named parameters of each node. Stepping builds the child node, which reads its parameter table
 * at once; the names come from a numeric dictionary that each movie group reads for itself and
 * lends to the nodes below it. A parameter is kept as a pointer to its item, so its value is
 * decoded when asked for, with the element number the caller picks. A failed lookup or read comes
 * back as false, not as an exception.
 */
#include "us/dicom/GeMovieNode.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/Element.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace Talvoren::Dicom {

namespace {

constexpr const char* geMovieNodeCategory = "US.DicomGE";

DcmTag geTag(uint16_t element)
{
	return DcmTag(GeMovieNode::group, element);
}

// Looks among the item's own elements, not inside nested sequences, so a node cannot pick up a
// sequence that belongs to one of its descendants.
DcmSequenceOfItems* findSequence(DcmItem& item, uint16_t element)
{
	DcmSequenceOfItems* sequence = nullptr;
	if (item.findAndGetSequence(DcmTagKey(GeMovieNode::group, element), sequence, OFFalse).bad())
		return nullptr;
	return sequence;
}

// Decodes into a local first, so the caller's value changes only on success. Exceptions become
// false: a damaged element then costs one parameter, not the whole walk.
template <typename T>
bool readValue(DcmItem* item, const DcmTag& tag, T& value)
{
	if (!item)
		return false;
	try
	{
		Element<T> element(item, tag, ElementBase::Optional, false);
		T v{};
		if (!element.exists())
			return false;
		v = element.value(v);
		if (!element.isValid())
			return false;
		value = std::move(v);
		return true;
	}
	catch (...)
	{
		return false;
	}
}

template <typename T>
bool readValue(DcmItem* item, uint16_t element, T& value)
{
	return readValue(item, geTag(element), value);
}

}    // namespace

GeMovieNode::GeMovieNode(DcmItem& dataset)
	: m_ownDictionary(std::make_unique<std::map<int, std::string>>()), m_dictionary(m_ownDictionary.get()), m_item(&dataset)
{
}

// For a movie group the dictionary argument goes unused: the group reads its own, and must do so
// before its parameters, which are looked up in it. Movies and simplex movies borrow the pointer,
// which stays valid because a parent owns its child.
GeMovieNode::GeMovieNode(DcmItem& item, Kind kind, const std::map<int, std::string>* dictionary) : m_item(&item)
{
	if (kind == Kind::MovieGroup)
	{
		m_ownDictionary = std::make_unique<std::map<int, std::string>>();
		m_dictionary = m_ownDictionary.get();
		readDictionary();
		readParameters(MovieGroupParameters);
	}
	else
	{
		m_dictionary = dictionary;
		readParameters(kind == Kind::Movie ? MovieParameters : SimplexMovieParameters);
	}
}

GeMovieNode::~GeMovieNode() = default;

// Entries lacking an id or a name are skipped; a repeated id keeps the last name.
void GeMovieNode::readDictionary()
{
	DcmSequenceOfItems* sequence = findSequence(*m_item, Dictionary);
	if (!sequence)
		return;
	for (unsigned long i = 0; i < sequence->card(); ++i)
	{
		DcmItem* entry = sequence->getItem(i);
		int id = 0;
		std::string name;
		if (!readValue(entry, DictionaryId, id) || !readValue(entry, DictionaryName, name))
			continue;
		(*m_ownDictionary)[id] = name;
	}
}

void GeMovieNode::readParameters(uint16_t sequenceTag)
{
	DcmSequenceOfItems* sequence = findSequence(*m_item, sequenceTag);
	if (!sequence)
		return;
	for (unsigned long i = 0; i < sequence->card(); ++i)
	{
		DcmItem* entry = sequence->getItem(i);
		// Id and value are found by position, since the value's tag differs with its type; hence
		// the demand for exactly three elements.
		if (!entry || entry->card() != 3)
			continue;
		DcmElement* idElement = entry->getElement(1);
		DcmElement* valueElement = entry->getElement(2);
		if (!idElement || !valueElement)
			continue;
		double idValue = 0.0;
		std::string text;
		if (!readValue(entry, DcmTag(idElement->getTag()), idValue) || !readValue(entry, DcmTag(valueElement->getTag()), text))
			continue;
		// Ids are truncated toward zero; one outside int cannot be in the dictionary.
		const double truncated = std::trunc(idValue);
		// NaN fails both comparisons, and the test has to precede the cast, which is undefined
		// outside int. An id of 12.9 is looked up as 12.
		const bool inRange = truncated >= std::numeric_limits<int>::min() && truncated <= std::numeric_limits<int>::max();
		const std::string* name = nullptr;
		if (m_dictionary && inRange)
			if (auto found = m_dictionary->find(static_cast<int>(truncated)); found != m_dictionary->end())
				name = &found->second;
		if (!name)
		{
			TALVOREN_LOG(Log::Warning, geMovieNodeCategory) << "Unknown parameter " << idValue << ": " << text;
			continue;
		}
		if (name->empty())
			continue;
		// A name that occurs twice refers to its last item.
		m_parameters[*name] = entry;
	}
}

// The old child is destroyed even when there is no next one. The three public step methods share
// this index, so a node is to be walked with one of them. The index stops at the largest int, as
// wrapping round would be undefined.
GeMovieNode* GeMovieNode::step(Kind childKind, uint16_t sequenceTag)
{
	m_child.reset();
	if (m_childIndex < std::numeric_limits<int>::max())
		++m_childIndex;
	DcmSequenceOfItems* sequence = findSequence(*m_item, sequenceTag);
	if (!sequence || static_cast<unsigned long>(m_childIndex) >= sequence->card())
		return nullptr;
	DcmItem* item = sequence->getItem(static_cast<unsigned long>(m_childIndex));
	if (!item)
		return nullptr;
	m_child.reset(new GeMovieNode(*item, childKind, m_dictionary));
	return m_child.get();
}

GeMovieNode* GeMovieNode::nextMovieGroup()
{
	return step(Kind::MovieGroup, MovieGroupSequence);
}

GeMovieNode* GeMovieNode::nextMovie()
{
	return step(Kind::Movie, MovieSequence);
}

GeMovieNode* GeMovieNode::nextSimplexMovie()
{
	return step(Kind::SimplexMovie, SimplexMovieSequence);
}

DcmItem* GeMovieNode::parameterItem(const std::string& name) const
{
	auto it = m_parameters.find(name);
	return it == m_parameters.end() ? nullptr : it->second;
}

bool GeMovieNode::intParameter(const std::string& name, uint16_t tag, int& value) const
{
	return readValue(parameterItem(name), tag, value);
}

bool GeMovieNode::doubleParameter(const std::string& name, uint16_t tag, double& value) const
{
	return readValue(parameterItem(name), tag, value);
}

bool GeMovieNode::doubleParameter(const std::string& name, double& value) const
{
	return doubleParameter(name, DoubleValue, value);
}

bool GeMovieNode::stringParameter(const std::string& name, uint16_t tag, std::string& value) const
{
	return readValue(parameterItem(name), tag, value);
}

bool GeMovieNode::intVectorParameter(const std::string& name, uint16_t tag, std::vector<int>& value) const
{
	return readValue(parameterItem(name), tag, value);
}

bool GeMovieNode::doubleVectorParameter(const std::string& name, uint16_t tag, std::vector<double>& value) const
{
	return readValue(parameterItem(name), tag, value);
}

bool GeMovieNode::boolParameter(const std::string& name, bool& value) const
{
	int v = 0;
	if (!intParameter(name, FlagValue, v))
		return false;
	value = v != 0;
	return true;
}

bool GeMovieNode::isTissue16() const
{
	std::string type;
	return stringParameter("#SampleType", TextValue, type) && type == "Tissue(16)";
}

std::vector<std::string> GeMovieNode::parameterNames() const
{
	std::vector<std::string> names;
	for (const auto& [name, item] : m_parameters)
		names.push_back(name);
	return names;
}

}    // namespace Talvoren::Dicom
