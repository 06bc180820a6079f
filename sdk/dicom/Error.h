#pragma once

#include "sdk/dicom/TagProxy.h"

#include <string>

namespace Talvoren::Dicom {

/// A problem of a data set found while its elements were read or checked.
struct Error
{
	enum Code : int
	{
		Missing = 1,    ///< a mandatory element is absent
		Invalid = 2     ///< an element's value cannot be read as its type
	};
	enum Type : int
	{
		Severe = 0,    ///< the data set breaks the rules of its kind
		Notice = 2     ///< worth telling, nothing depends on it
	};

	Error() = default;
	Error(int code, int type, std::string message, TagProxy tag = {})
		: code(code), type(type), message(std::move(message)), tag(tag)
	{
	}

	int code = Invalid;
	int type = Severe;
	std::string message;
	TagProxy tag;
};

}    // namespace Talvoren::Dicom
