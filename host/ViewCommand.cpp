#include "host/ViewCommand.h"

#include "host/DataFiles.h"
#include "host/Host.h"
#include "host/ViewRenderer.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <ostream>

namespace Talvoren::Host {

ViewCommand::ViewCommand(const CommandLine& line, std::ostream& err) : m_line(line), m_err(err) {}

int ViewCommand::execute()
{
	const std::string& input = m_line.inputs.front();
	const std::string& output = m_line.outputs.front();
	Picture picture;
	try
	{
		OwningDataList data = DataFiles::load(input);
		const SharedImageSet* set = data.getImage();
		if (!set)
		{
			m_err << fmt::format("talvoren: {} holds no image to show.\n", input);
			return Host::InputError;
		}
		picture = ViewRenderer::render(*set);
	}
	catch (const std::exception& e)
	{
		m_err << "talvoren: " << e.what() << "\n";
		return Host::InputError;
	}
	try
	{
		DataFiles::savePicture(picture, output);
	}
	catch (const std::exception& e)
	{
		m_err << "talvoren: " << e.what() << "\n";
		return Host::OutputError;
	}
	return Host::Success;
}

}    // namespace Talvoren::Host
