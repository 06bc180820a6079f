/*
 * Builds an OpenGL program from named shader resources and feeds it uniforms, textures, images and
 * buffers. A change of defines or includes marks the build as pending; compile() then runs at once
 * under CompileNow, else in the next enable(), which dispatch() also calls. A successful build
 * fills the uniform table in which the setters look names up, so with a deferred build enable()
 * comes before the first setArgument. Setters write to the program object itself and do not need
 * it in use. Texture, image and buffer slots are numbered per program and name and keep their
 * numbers across rebuilds.
 */
#include "sdk/gl/Program.h"

#include "sdk/gl/ContextManager.h"
#include "sdk/core/Log.h"
#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/Debug.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/ShaderAssembler.h"
#include "sdk/gl/ShaderStorageBuffer.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Talvoren::GL {

namespace {

constexpr const char* kProgramCategory = "GL";

GLenum shaderType(Program::Stage stage)
{
	switch (stage)
	{
		case Program::Stage::Vertex: return GL_VERTEX_SHADER;
		case Program::Stage::Fragment: return GL_FRAGMENT_SHADER;
		case Program::Stage::Compute: return GL_COMPUTE_SHADER;
	}
	return GL_VERTEX_SHADER;
}

const char* stageName(Program::Stage stage)
{
	switch (stage)
	{
		case Program::Stage::Vertex: return "vertex";
		case Program::Stage::Fragment: return "fragment";
		case Program::Stage::Compute: return "compute";
	}
	return "";
}

std::string shaderLog(GLuint shader)
{
	GLint length = 0;
	glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
	// The reported length counts the terminating null and is 0 when there is no log, so at least
	// one byte is kept for the strlen below.
	std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
	glGetShaderInfoLog(shader, length, nullptr, log.data());
	log.resize(std::strlen(log.c_str()));
	return log;
}

std::string programLog(GLuint program)
{
	GLint length = 0;
	glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
	std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
	glGetProgramInfoLog(program, length, nullptr, log.data());
	log.resize(std::strlen(log.c_str()));
	return log;
}

// Tells the setters which call a uniform takes: GL answers a float call on a double uniform, or
// the reverse, with GL_INVALID_OPERATION and leaves the value as it was.
bool isDoubleType(unsigned type)
{
	switch (type)
	{
		case GL_DOUBLE:
		case GL_DOUBLE_VEC2:
		case GL_DOUBLE_VEC3:
		case GL_DOUBLE_VEC4:
		case GL_DOUBLE_MAT3:
		case GL_DOUBLE_MAT4: return true;
		default: return false;
	}
}

}    // namespace

// Throws for an empty stage list or a missing program object, but not for a failed build: the
// result of changed() is dropped here, so callers ask isCompiled() or look at what enable()
// returns.
Program::Program(std::vector<std::pair<Stage, std::string>> stages, const std::string& defines, int compilation)
    : m_stages(std::move(stages))
    , m_defines(defines)
{
	if (m_stages.empty())
		throw std::invalid_argument("A GPU program needs at least one stage.");
	ContextManager::provideDeferred();
	m_id = glCreateProgram();
	if (!m_id)
		throw std::runtime_error("Cannot create a GPU program: no OpenGL context is current.");
	changed(compilation);
}

Program::~Program()
{
	// The GL object can only be deleted with a context current; when none can be had, the delete
	// call is skipped.
	if (m_id && ContextManager::ensureCurrentForRelease())
		glDeleteProgram(m_id);
}

std::unique_ptr<Program> Program::createVertexFragment(const std::string& vertexName, const std::string& fragmentName,
                                                       const std::string& defines, int compilation)
{
	auto program = std::make_unique<Program>(std::vector<std::pair<Stage, std::string>>{{Stage::Vertex, vertexName}, {Stage::Fragment, fragmentName}},
	                                         defines, compilation);
	// Null stands for a failed immediate build only. With a deferred build the caller gets a
	// program in any case and learns of errors from the first enable().
	if (compilation == CompileNow && !program->isCompiled())
		return nullptr;
	return program;
}

std::unique_ptr<Program> Program::createCompute(const std::string& name, const std::string& defines, int compilation)
{
	// A single compute stage is exactly what dispatch() checks for.
	auto program = std::make_unique<Program>(std::vector<std::pair<Stage, std::string>>{{Stage::Compute, name}}, defines, compilation);
	if (compilation == CompileNow && !program->isCompiled())
		return nullptr;
	return program;
}

std::string Program::name() const
{
	std::string text;
	// Two stages "a.vert" and "b.frag" give "a.vert + b.frag"; the text serves error messages and
	// starts the fingerprint.
	for (const auto& [stage, resource] : m_stages)
		text += (text.empty() ? "" : " + ") + resource;
	return text;
}

bool Program::changed(int compilation)
{
	// For a deferred build the true returned below means only that nothing has failed yet. The
	// previous executable and uniform table stay in use until compile() runs.
	m_pending = true;
	if (compilation == CompileNow)
		return compile();
	return true;
}

bool Program::compile()
{
	// Cleared before the build, so a failed one is not repeated at every enable(); it takes
	// another change to try again.
	m_pending = false;
	m_compiled = false;
	m_error.clear();
	m_uniforms.clear();
	m_assembled.clear();

	// The previous build's shaders go; a failed build leaves no half program behind.
	GLint attachedCount = 0;
	glGetProgramiv(m_id, GL_ATTACHED_SHADERS, &attachedCount);
	std::vector<GLuint> attached(static_cast<size_t>(attachedCount));
	if (attachedCount > 0)
		glGetAttachedShaders(m_id, attachedCount, nullptr, attached.data());
	for (GLuint shader : attached)
		glDetachShader(m_id, shader);

	const auto defines = ShaderAssembler::parseDefines(m_defines);
	std::vector<GLuint> shaders;
	std::vector<GLuint> linked;
	// The program keeps its executable after its shaders are detached and deleted.
	auto cleanup = [&] {
		for (GLuint shader : linked)
			glDetachShader(m_id, shader);
		for (GLuint shader : shaders)
			glDeleteShader(shader);
	};
	// Errors leave this loop by break, not by return, so that cleanup() runs on these paths too.
	// The first failing stage ends the build and later stages are not tried.
	for (const auto& [stage, resource] : m_stages)
	{
		ShaderAssembler::Result source;
		try
		{
			source = ShaderAssembler::assemble(resource, defines, m_includes);
		}
		catch (const std::exception& e)
		{
			m_error = fmt::format("Cannot build the {} program \"{}\": {}", stageName(stage), resource, e.what());
			break;
		}
		GLuint shader = glCreateShader(shaderType(stage));
		shaders.push_back(shader);
		// GL copies the text during glShaderSource, so the pointer need not outlive this
		// iteration; the null length means the text ends at its terminator.
		const char* text = source.text.c_str();
		glShaderSource(shader, 1, &text, nullptr);
		glCompileShader(shader);
		// Stored before the compile status is known, so assembledSource() can also show the text
		// of a stage that failed to compile.
		m_assembled[stage] = source.text;
		GLint ok = GL_FALSE;
		glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
		if (!ok)
		{
			m_error = fmt::format("Cannot compile the {} program \"{}\":\n{}", stageName(stage), resource,
			                      ShaderAssembler::annotateLog(shaderLog(shader), source.names));
			break;
		}
		glAttachShader(m_id, shader);
		linked.push_back(shader);
	}
	if (m_error.empty())
	{
		// A successful link puts uniforms back to their initial values, so arguments set before a
		// rebuild have to be set again after it.
		glLinkProgram(m_id);
		GLint ok = GL_FALSE;
		glGetProgramiv(m_id, GL_LINK_STATUS, &ok);
		if (!ok)
			m_error = fmt::format("Cannot link the program \"{}\":\n{}", name(), programLog(m_id));
	}
	cleanup();
	// After a stage error nothing was linked and GL may still hold the previous executable;
	// m_compiled staying false keeps enable() from using it.
	if (!m_error.empty())
	{
		Log::log(Log::Error, kProgramCategory, m_error);
		return false;
	}
	m_compiled = true;
	readUniforms();
	return true;
}

void Program::readUniforms()
{
	GLint count = 0;
	glGetProgramInterfaceiv(m_id, GL_UNIFORM, GL_ACTIVE_RESOURCES, &count);
	const GLenum properties[] = {GL_NAME_LENGTH, GL_TYPE, GL_LOCATION};
	for (GLint i = 0; i < count; ++i)
	{
		GLint values[3] = {0, 0, -1};
		glGetProgramResourceiv(m_id, GL_UNIFORM, static_cast<GLuint>(i), 3, properties, 3, nullptr, values);
		if (values[2] < 0)
			continue;    // a member of a block, set through the block's buffer
		// The name length includes the terminating null, which the resize below takes off again.
		std::string uniformName(static_cast<size_t>(std::max(values[0], 1)), '\0');
		glGetProgramResourceName(m_id, GL_UNIFORM, static_cast<GLuint>(i), values[0], nullptr, uniformName.data());
		uniformName.resize(std::strlen(uniformName.c_str()));
		const Uniform u{values[2], static_cast<unsigned>(values[1])};
		// GL reports an array under its first element: "weights[0]" is stored under that name and
		// as "weights", both with the same location and type.
		m_uniforms[uniformName] = u;
		// Arrays answer to their plain name as well.
		if (uniformName.size() > 3 && uniformName.compare(uniformName.size() - 3, 3, "[0]") == 0)
			m_uniforms[uniformName.substr(0, uniformName.size() - 3)] = u;
	}
}

bool Program::enable()
{
	if (m_pending && !compile())
		return false;
	// Reached with nothing pending, so this refuses a program whose last build failed without
	// building it again.
	if (!m_compiled)
		return false;
	glUseProgram(m_id);
	return true;
}

void Program::disable()
{
	glUseProgram(0);
}

bool Program::setDefines(const std::string& defines, int compilation)
{
	m_defines = defines;
	return changed(compilation);
}

bool Program::addAbstractIncludeDefinition(const AbstractInclude& include, int compilation)
{
	// An include counts once, by address. Adding it again changes nothing, but under CompileNow
	// the caller still gets the true state of the build, and a pending one is done now.
	if (hasAbstractIncludeDefinition(include))
	{
		if (compilation != CompileNow)
			return true;
		return m_pending ? compile() : m_compiled;
	}
	// Only the address is kept, and later builds and fingerprint() read through it: the include
	// has to stay alive until it is removed or the program goes.
	m_includes.push_back(&include);
	return changed(compilation);
}

bool Program::removeAbstractIncludeDefinition(const AbstractInclude& include, int compilation)
{
	auto it = std::find(m_includes.begin(), m_includes.end(), &include);
	// False here means the include was not registered; under CompileNow, false can also mean that
	// the rebuild without it failed.
	if (it == m_includes.end())
		return false;
	m_includes.erase(it);
	return changed(compilation);
}

bool Program::hasAbstractIncludeDefinition(const AbstractInclude& include) const
{
	return std::find(m_includes.begin(), m_includes.end(), &include) != m_includes.end();
}

std::string Program::fingerprint() const
{
	// The order of the includes counts: the same ones added in another order give a different
	// text.
	std::string text = name() + "|" + m_defines;
	for (const AbstractInclude* include : m_includes)
		text += "|" + include->fingerprint();
	return text;
}

std::string Program::assembledSource(Stage stage) const
{
	auto it = m_assembled.find(stage);
	return it == m_assembled.end() ? std::string() : it->second;
}

const Program::Uniform* Program::uniform(const std::string& uniformName) const
{
	// A null result makes the setters return false without a GL call, whether the build failed or
	// the name is not active, for instance because the linker dropped an unused uniform.
	if (!m_compiled)
		return nullptr;
	auto it = m_uniforms.find(uniformName);
	return it == m_uniforms.end() ? nullptr : &it->second;
}

int Program::uniformLocation(const std::string& uniformName) const
{
	const Uniform* u = uniform(uniformName);
	// GL's uniform calls silently ignore location -1, so the result can be passed on unchecked.
	return u ? u->location : -1;
}

bool Program::setArgument(const std::string& n, bool value)
{
	// GLSL bool uniforms have no call of their own; GL takes an int and reads any non-zero value
	// as true.
	return setArgument(n, value ? 1 : 0);
}

bool Program::setArgument(const std::string& n, int value)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	glProgramUniform1i(m_id, u->location, value);
	return true;
}

bool Program::setArgument(const std::string& n, unsigned value)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	// GL accepts this call for unsigned and bool uniforms; one declared int needs the int
	// overload.
	glProgramUniform1ui(m_id, u->location, value);
	return true;
}

bool Program::setArgument(const std::string& n, float value)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	glProgramUniform1f(m_id, u->location, value);
	return true;
}

bool Program::setArgument(const std::string& n, double value)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	// The declaration in the shader picks the call: 0.1 reaches a double uniform as it is and a
	// float uniform as the nearest float.
	if (isDoubleType(u->type))
		glProgramUniform1d(m_id, u->location, value);
	else
		glProgramUniform1f(m_id, u->location, static_cast<float>(value));
	return true;
}

bool Program::setArgument(const std::string& n, const Eigen::Vector2f& v)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	glProgramUniform2f(m_id, u->location, v.x(), v.y());
	return true;
}

bool Program::setArgument(const std::string& n, const Eigen::Vector2d& v)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	// Double vectors and matrices follow the scalar rule: full precision for a double uniform,
	// narrowed for a float one.
	if (isDoubleType(u->type))
		glProgramUniform2d(m_id, u->location, v.x(), v.y());
	else
		glProgramUniform2f(m_id, u->location, static_cast<float>(v.x()), static_cast<float>(v.y()));
	return true;
}

bool Program::setArgument(const std::string& n, const Eigen::Vector2i& v)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	glProgramUniform2i(m_id, u->location, v.x(), v.y());
	return true;
}

bool Program::setArgument(const std::string& n, const Eigen::Vector3f& v)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	glProgramUniform3f(m_id, u->location, v.x(), v.y(), v.z());
	return true;
}

bool Program::setArgument(const std::string& n, const Eigen::Vector3d& v)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	if (isDoubleType(u->type))
		glProgramUniform3d(m_id, u->location, v.x(), v.y(), v.z());
	else
		glProgramUniform3f(m_id, u->location, static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z()));
	return true;
}

bool Program::setArgument(const std::string& n, const Eigen::Vector3i& v)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	glProgramUniform3i(m_id, u->location, v.x(), v.y(), v.z());
	return true;
}

bool Program::setArgument(const std::string& n, const Eigen::Vector4f& v)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	glProgramUniform4f(m_id, u->location, v.x(), v.y(), v.z(), v.w());
	return true;
}

bool Program::setArgument(const std::string& n, const Eigen::Vector4d& v)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	if (isDoubleType(u->type))
		glProgramUniform4d(m_id, u->location, v.x(), v.y(), v.z(), v.w());
	else
		glProgramUniform4f(m_id, u->location, static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z()),
		                   static_cast<float>(v.w()));
	return true;
}

bool Program::setArgument(const std::string& n, const Eigen::Vector4i& v)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	glProgramUniform4i(m_id, u->location, v.x(), v.y(), v.z(), v.w());
	return true;
}

// Eigen stores column-major, as OpenGL expects, so no transposition.
bool Program::setArgument(const std::string& n, const Eigen::Matrix3f& m)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	glProgramUniformMatrix3fv(m_id, u->location, 1, GL_FALSE, m.data());
	return true;
}

bool Program::setArgument(const std::string& n, const Eigen::Matrix3d& m)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	if (isDoubleType(u->type))
	{
		glProgramUniformMatrix3dv(m_id, u->location, 1, GL_FALSE, m.data());
		return true;
	}
	// cast yields an expression without storage of its own; the named matrix provides the
	// contiguous floats that data() points to.
	const Eigen::Matrix3f f = m.cast<float>();
	glProgramUniformMatrix3fv(m_id, u->location, 1, GL_FALSE, f.data());
	return true;
}

bool Program::setArgument(const std::string& n, const Eigen::Matrix4f& m)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	glProgramUniformMatrix4fv(m_id, u->location, 1, GL_FALSE, m.data());
	return true;
}

bool Program::setArgument(const std::string& n, const Eigen::Matrix4d& m)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	if (isDoubleType(u->type))
	{
		glProgramUniformMatrix4dv(m_id, u->location, 1, GL_FALSE, m.data());
		return true;
	}
	const Eigen::Matrix4f f = m.cast<float>();
	glProgramUniformMatrix4fv(m_id, u->location, 1, GL_FALSE, f.data());
	return true;
}

bool Program::setArgument(const std::string& n, const std::vector<float>& values)
{
	const Uniform* u = uniform(n);
	if (!u || values.empty())
		return false;
	// Writes from element 0 on; array elements past the given values keep what they had.
	glProgramUniform1fv(m_id, u->location, static_cast<GLsizei>(values.size()), values.data());
	return true;
}

int Program::unitFor(std::map<std::string, int>& units, const std::string& n)
{
	auto it = units.find(n);
	if (it != units.end())
		return it->second;
	// Numbers are handed out in order of first use and never given back: the first name gets 0,
	// the second 1, and the first one asked again still 0. Since entries are never erased here,
	// the map's size is the next free number.
	const int unit = static_cast<int>(units.size());
	units.emplace(n, unit);
	return unit;
}

int Program::textureUnit(const std::string& n) const
{
	auto it = m_textureUnits.find(n);
	return it == m_textureUnits.end() ? -1 : it->second;
}

bool Program::setArgument(const std::string& n, const GlImage* image, const Sampler* sampler)
{
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	// A unit per name keeps samplers of different types apart, which GL does not allow on one
	// unit. Each program counts from 0, so another program's textures can replace these bindings:
	// set them again before drawing.
	const int unit = unitFor(m_textureUnits, n);
	GLint maxUnits = 0;
	glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &maxUnits);
	if (unit >= maxUnits)
		throw std::runtime_error(fmt::format("The program \"{}\" uses more textures than the {} units the context has.", name(), maxUnits));
	glProgramUniform1i(m_id, u->location, unit);
	// A null image empties the unit. Without a sampler object, 0 makes the texture's own filter
	// and wrap settings apply, and also clears one left by an earlier binding.
	glBindTextureUnit(static_cast<GLuint>(unit), image ? image->texId() : 0);
	glBindSampler(static_cast<GLuint>(unit), sampler ? sampler->id() : 0);
	if (std::find(m_boundTextureUnits.begin(), m_boundTextureUnits.end(), unit) == m_boundTextureUnits.end())
		m_boundTextureUnits.push_back(unit);
	return true;
}

bool Program::bindImage(const std::string& n, const GlImage& image, unsigned access, int level, int layer)
{
	// Checked before the name is looked up, so an unsuitable image throws even when the program
	// has no such uniform.
	if (!image.format().imageBindable)
		throw std::invalid_argument(fmt::format("A {}-channel GPU image cannot be bound for image load and store (\"{}\").", image.channels(), n));
	const Uniform* u = uniform(n);
	if (!u)
		return false;
	const int unit = unitFor(m_imageUnits, n);
	// A negative layer binds the whole level of a 3D image or array, while layer 2 binds that
	// slice alone. A 2D image is never layered; its -1 becomes layer 0 in the call below.
	const GLboolean layered = layer < 0 && image.kind() != GlImage::Kind::Texture2D ? GL_TRUE : GL_FALSE;
	glBindImageTexture(static_cast<GLuint>(unit), image.texId(), level, layered, std::max(layer, 0), access, image.internalFormat());
	glProgramUniform1i(m_id, u->location, unit);
	if (std::find(m_boundImageUnits.begin(), m_boundImageUnits.end(), unit) == m_boundImageUnits.end())
		m_boundImageUnits.push_back(unit);
	return true;
}

bool Program::bindBuffer(const std::string& blockName, const ShaderStorageBuffer& buffer)
{
	if (!m_compiled)
		return false;
	const GLuint index = glGetProgramResourceIndex(m_id, GL_SHADER_STORAGE_BLOCK, blockName.c_str());
	if (index == GL_INVALID_INDEX)
		return false;
	// Binding points are counted apart from texture and image units. The block is pointed at its
	// number on each call, since a relink resets it, and unbindImages() leaves these buffers
	// bound.
	const int binding = unitFor(m_bufferBindings, blockName);
	glShaderStorageBlockBinding(m_id, index, static_cast<GLuint>(binding));
	glBindBufferBase(GL_SHADER_STORAGE_BUFFER, static_cast<GLuint>(binding), buffer.id());
	return true;
}

void Program::unbindImages(bool textures)
{
	// Image units and texture units are separate sets in GL, so each has its own list of what this
	// program bound. Samplers stay bound unless `textures` is set.
	for (int unit : m_boundImageUnits)
		glBindImageTexture(static_cast<GLuint>(unit), 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R8);
	m_boundImageUnits.clear();
	if (!textures)
		return;
	for (int unit : m_boundTextureUnits)
	{
		glBindTextureUnit(static_cast<GLuint>(unit), 0);
		glBindSampler(static_cast<GLuint>(unit), 0);
	}
	m_boundTextureUnits.clear();
}

void Program::dispatch(unsigned x, unsigned y, unsigned z)
{
	const bool isCompute = m_stages.size() == 1 && m_stages.front().first == Stage::Compute;
	if (!isCompute)
		throw std::runtime_error("The program \"" + name() + "\" is no compute program and cannot be dispatched.");
	// enable() may build the program here, in which case m_error holds the reason for a failure.
	if (!enable())
		throw std::runtime_error("The compute program \"" + name() + "\" is not compiled: " + m_error);
	// The arguments count work groups, not pixels: x = 64 with a local size of 8 covers 512
	// invocations along x. No barrier follows, so callers issue memoryBarrier() before reading
	// what the shader stored.
	glDispatchCompute(x, y, z);
}

// Takes GL barrier bits that name how the data will be read next, such as
// GL_TEXTURE_FETCH_BARRIER_BIT before sampling an image that a dispatch wrote.
void memoryBarrier(unsigned bits)
{
	glMemoryBarrier(bits);
}

}    // namespace Talvoren::GL
