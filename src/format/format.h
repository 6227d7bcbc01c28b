// The format engine: Fortran-style format texts such as "(A,I8)" or "(1X,I7,1X,I6,1X,G17.8)",
// parsed once and used for writing and reading records, plus list-directed ("*") transfer.
// Every message, the script's "read" and "write", Iformat and Rformat, text assignments and the
// Jacobian and Hessian files go through it. The output is that of gfortran for the same format
// and value, byte for byte.
//
// The rest of the program includes this header. The engine's parts:
//   item.h           the values a transfer writes or fills
//   parser.h         format texts into descriptor trees (descriptor.h)
//   walker.h         the walk through the descriptors, handing out one data edit per item
//   writer.h         write statements; the records are built by record_writer.h, the fields by
//                    field_output.h and, for reals, real_output.h
//   reader.h         read statements; the fields are scanned by field_input.h
#pragma once

#include "format/item.h"
#include "format/parser.h"
#include "format/reader.h"
#include "format/writer.h"
