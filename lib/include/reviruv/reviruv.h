// The reviruv library: every public header at once.
//
//   reviruv/version.h  the version, and the language the headers need
//   reviruv/result.h   result codes and their texts
//   reviruv/log.h      Log: where the messages go (a stream, a string)
//   reviruv/frame.h    the frame record (it owns its bytes) and the semi-graphic grid
//   reviruv/reader.h   ByteReader: bytes from memory or from a stream
//   reviruv/sink.h     Sink: where the library writes (a stream, memory)
//   reviruv/convert.h  Converter: rows of pixels or BMP frames into frames
//   reviruv/bmp.h      the BMP frames the converter reads
//   reviruv/codec.h    the frame encoder and decoder
//   reviruv/movie.h    the movie header, MovieWriter and MovieReader
//   reviruv/output.h   the PBM and raw frame writers
//   reviruv/dots.h     frames as dots to draw
//   reviruv/fit.h      a movie fitted into a byte budget
#pragma once

#include "reviruv/bmp.h"
#include "reviruv/codec.h"
#include "reviruv/convert.h"
#include "reviruv/dots.h"
#include "reviruv/fit.h"
#include "reviruv/frame.h"
#include "reviruv/log.h"
#include "reviruv/movie.h"
#include "reviruv/output.h"
#include "reviruv/reader.h"
#include "reviruv/result.h"
#include "reviruv/sink.h"
#include "reviruv/version.h"
