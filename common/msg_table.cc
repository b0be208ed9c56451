// The default message table: the text of every message number, built into
// each program and used whenever no catalog file supplies one. Numbers and
// identifiers are fixed for ever; translated catalogs are indexed by them.
#include "common/msg_table.h"

namespace qx {
namespace {

// Entry 0 is not a message.
const char* const kTable[kMsgTableSize] = {
    nullptr,
    // 1
    "English (Internal)",
    // 2
    "ORV-1047",
    // 3
    "ORV-850",
    // 4
    "File name:",
    // 5
    "|1.00||00/09/22|",
    // 6 ZEBI-001
    "\n"
    "ZEBI-001\n"
    "Usage:\n"
    "   %s\n"
    "      -h server@portno                        (REQUIRED) \n"
    "      -b buildscript | -version | -testServer (REQUIRED) \n"
    "      -f[t | b] buildscriptfile          \n"
    "      -p build_parameters                \n"
    "      -i[t | b | n] input_file ...       \n"
    "      -d[t | b | n] dependent_file ...   \n"
    "      -o[b | t | n] output_file ...      \n"
    "      -l[c][a]      build_directory      \n"
    "      -v var=value ...                   \n"
    "      -c good_condition                  \n"
    "      -n good_return_code                \n"
    "      -k client_codepage                 \n"
    "      -r server_codepage                 \n"
    "      -T timeout                         \n"
    "      -P message_filename_prefix         \n"
    "      -au userid                         \n"
    "      -ap password                       \n"
    "      -proclib KZO_buildscript_library   \n"
    "      -ke runtime_codepage               \n"
    "      -ec code_point:code_point ...      \n"
    "      -j  jobName                        \n"
    "      -ja jobAccount                     \n"
    "      -V                                 \n"
    "                                         \n"
    "\n",
    // 7
    "\n"
    "   %1$s Version:%2$s                     \n"
    "                                         \n"
    "\n",
    // 8
    "\n"
    "   %1$s\n"
    "    Operating System:    %2$s         \n"
    "    Version:             %3$s         \n"
    "    Authentication Mode: %4$d         \n"
    "    Hostname:            %5$s         \n"
    "\n",
    // 9
    "\n"
    "+------------------------------------------------------------+\n"
    "| Build Server for %1$s \n"
    "| Version:         %3$s \n"
    "| Ready to serve build clients on port: %2$s \n"
    "+------------------------------------------------------------+\n"
    "\n",
    // 10
    "*------------------- Remote Build Client --------------------\n",
    // 11 ZEBI-002
    "\n"
    "ZEBI-002\n"
    "Usage:\n"
    "      %s -p  port                (REQUIRED) \n"
    "         -a  authentication mode            \n"
    "         -w  number of concurrent processes \n"
    "         -ro [ 1 | 0 ]  [ support roaming profile (Windows only) ] \n"
    "         -V  verbose                        \n"
    "                                            \n"
    "\n",
    // 12 ZEBI-003
    "\n"
    "ZEBI-003\n"
    "Job %1$s(%2$s) was submitted to the build server.\n",
    // 13 ZEBI-004
    "\n"
    "ZEBI-004\n"
    "The build request is in the queue at position %1$d.\n",
    // 14 ZEBI-005
    "\n"
    "ZEBI-005\n"
    "The build client terminated the build.\n"
    "\n",
    // 15 ZEBI-006
    "\n"
    "ZEBI-006 The command did not complete within the time limit (time limit: %s).\n",
    // 16 ZEBI-007
    "\n"
    "ZEBI-007\n"
    "The build server is processing the request of user %1$s.\n",
    // 17 ZEBI-008
    "\n"
    "ZEBI-008\n"
    "Waiting for job %1$s to complete.\n",
    // 18 ZEBI-009
    "\n"
    "ZEBI-009\n"
    "Job %1$s completed with condition code %2$s.\n",
    // 19 ZEBI-010
    "\n"
    "ZEBI-010\n"
    "The output of job %1$s was retrieved.\n",
    // 20 ZEBI-011
    "\n"
    "ZEBI-011\n"
    "The message file %1$s was written.\n",
    // 21 ZEBI-012
    "\n"
    "ZEBI-012 An unknown error occurred trying to execute the command.\n",
    // 22 ZEBI-013
    "\n"
    "ZEBI-013\n"
    "The build script completed with return code %1$s.\n",
    // 23 ZEBI-014
    "\n"
    "ZEBI-014\n"
    "Data set %1$s was allocated.\n",
    // 24 ZEBI-015
    "\n"
    "ZEBI-015\n"
    "Data set %1$s was freed.\n",
    // 25
    "\n"
    "Server busy ... wait for 10 seconds and retry.\n",
    // 26
    "Message files from build server:\n",
    // 27 ZEBW-001
    "\n"
    "ZEBW-001\n"
    "Trace is enabled. This can cause significant\n"
    "performance degradation.\n",
    // 28 ZEBW-002
    "\n"
    "ZEBW-002\n"
    "Warning: File %s is empty.\n"
    "\n",
    // 29 ZEBW-003
    "\n"
    "ZEBW-003\n"
    "Warning: The file %1$s was not returned by the build server.\n"
    "\n",
    // 30 ZEBW-004
    "\n"
    "ZEBW-004\n"
    "Warning: Cannot create directory '%s'\n",
    // 31 ZEBW-005
    "\n"
    "ZEBW-005\n"
    "Warning: The value of flag %1$s is too long and was truncated to %2$d characters.\n"
    "\n",
    // 32 ZEBE-130
    "\n"
    "ZEBE-130\n"
    "The secure proxy cannot be reached at node %1$s on port %2$s.\n"
    "\n"
    "  Recovery: \n"
    "  \n"
    "  Verify that the secure proxy is running and that the \n"
    "  node and port are correct. \n"
    "  \n",
    // 33 ZEBE-001
    "\n"
    "ZEBE-001\n"
    "Expecting a valid flag, found '%1$s'. \n",
    // 34 ZEBE-002
    "\n"
    "ZEBE-002\n"
    "Expecting value for flag %1$s,  found end of command string. \n",
    // 35 ZEBE-003
    "\n"
    "ZEBE-003\n"
    "Expecting value for flag %1$s, found %2$s. \n",
    // 36 ZEBE-004
    "\n"
    "ZEBE-004\n"
    "The value %1$s is not valid for flag %2$s. \n",
    // 37 ZEBE-005
    "\n"
    "ZEBE-005\n"
    "Invalid parameter %1$s. \n",
    // 38 ZEBE-006
    "\n"
    "ZEBE-006\n"
    "Required parameter flag %1$s not specifed.\n",
    // 39 ZEBE-007
    "\n"
    "ZEBE-007\n"
    "Error, %1$s occurred when the %2$s() function was attempted.\n"
    "\n"
    "  Recovery: \n"
    "  \n"
    "  Verify that the system is configured properly \n"
    "  for the specified function. \n"
    "  \n",
    // 40 ZEBE-008
    "\n"
    "ZEBE-008\n"
    "The host name %1$s cannot be resolved.\n"
    "\n"
    "  Recovery: \n"
    "  \n"
    "  Verify the host name given with the -h flag. \n"
    "  \n",
    // 41 ZEBE-009
    "\n"
    "ZEBE-009\n"
    "The port number %1$s is not valid. Specify a number from 1 to 65535.\n",
    // 42 ZEBE-010
    "\n"
    "ZEBE-010\n"
    "The error, %1$d, occurred when the ZEBBLDC client\n"
    "tried to create a socket for communication with the\n"
    "ZEBBLDS server.  It is possible that\n"
    "the operating system ran out of file descriptor resources \n"
    "on this machine.\n"
    "\n"
    "To solve the problem, contact the system administrator\n"
    "or the tcp/ip administrator.\n"
    "  \n"
    "  Recovery: \n"
    "  \n"
    "  Check your TCP/IP documentation for the cause of \n"
    "  the problem. \n"
    "  \n",
    // 43 ZEBE-011
    "\n"
    "ZEBE-011\n"
    "A connection cannot be established with the server \n"
    "at node %1$s on port %2$s.\n"
    "\n"
    "An error occurred while processing the connect() \n"
    "system function on the server. \n"
    "The connection request has been rejected by the \n"
    "server. \n"
    "\n"
    "  Recovery: \n"
    "  \n"
    "    - Verify that the connection information displayed in the \n"
    "      message is correct and that the server \n"
    "      is running. \n"
    "  \n"
    "    - If the error occurs frequently, the server \n"
    "      may be overloaded by incoming requests. \n",
    // 44 ZEBE-012
    "\n"
    "ZEBE-012\n"
    "The build server at node %1$s on port %2$s did not answer within the time limit.\n",
    // 45 ZEBE-013
    "\n"
    "ZEBE-013\n"
    "The build script file %1$s is empty.\n",
    // 46 ZEBE-014
    "\n"
    "ZEBE-014\n"
    "An internal error occurred in function %1$s.\n"
    "\n"
    "  Recovery: \n"
    "  \n"
    "  Report the problem to the administrator of the build server. \n"
    "  \n",
    // 47 ZEBE-015
    "\n"
    "ZEBE-015\n"
    "An internal error occurred.\n"
    "\n"
    "The build server received an invalid packet from the client.\n"
    "Expecting: %d   Received: %d \n"
    "\n"
    "  Recovery: \n"
    "  \n"
    "  Verify that the client and server are at mutually \n"
    "  compatible versions. \n"
    "  Report the problem to ORV \n"
    "  \n",
    // 48 ZEBE-016
    "\n"
    "ZEBE-016\n"
    "The build server terminated the build abnormally.\n"
    "\n"
    "  Recovery: \n"
    "  \n"
    "  Examine the messages issued by the build server and \n"
    "  determine the cause. \n"
    "  \n",
    // 49 ZEBE-017
    "\n"
    "ZEBE-017\n"
    "The file, %1$s, was not found on the file system.\n"
    "\n"
    "  Recovery: \n"
    "  \n"
    "  Verify that the filename has been specified correctly and \n"
    "  the file exists. \n"
    "  \n",
    // 50 ZEBE-018
    "\n"
    "ZEBE-018\n"
    "The user, %1$s, is not authorized to submit a build request to \n"
    "this build server or the provided password is invalid.\n"
    "  Recovery: \n"
    "  \n"
    "  Make sure that userid and password are valid.\n"
    "  The userid/password may be case sensitive\n"
    "\n",
    // 51 ZEBE-019
    "\n"
    "ZEBE-019\n"
    "The password of user %1$s has expired.\n"
    "\n"
    "  Recovery: \n"
    "  \n"
    "  Change the password and submit the build request again. \n"
    "  \n",
    // 52 ZEBE-020
    "\n"
    "ZEBE-020\n"
    "The user %1$s has been revoked on the build server.\n",
    // 53 ZEBE-021
    "\n"
    "ZEBE-021\n"
    "The build directory %1$s cannot be removed.\n",
    // 54 ZEBE-022
    "ZEBE-022\n"
    "The connection to the server was broken.  Please \n"
    "ensure that the server is running and \n"
    "try the request again.\n",
    // 55 ZEBE-023
    "ZEBE-023\n"
    "The connection to the client was broken. Build aborted.\n",
    // 56 ZEBE-024
    "ZEBE-024\n"
    "Connection to client was broken while processing the job.\n",
    // 57 ZEBE-025
    "\n"
    "ZEBE-025\n"
    "The Client is not compatible with the Server.\n"
    "   Client version = %1$s\n"
    "   Server version = %2$s\n"
    "Recovery: \n"
    "   - Install and use the correct level of the software. \n"
    "\n",
    // 58 ZEBE-026
    "\n"
    "ZEBE-026\n"
    "Syntax error in statement %1$d of the build script: %2$s\n",
    // 59 ZEBE-027
    "\n"
    "ZEBE-027\n"
    "The statement %1$s is not recognized.\n",
    // 60 ZEBE-028
    "\n"
    "ZEBE-028\n"
    "Unbalanced quotes in statement %1$d of the build script.\n",
    // 61 ZEBE-029
    "\n"
    "ZEBE-029\n"
    "Unbalanced parentheses in statement %1$d of the build script.\n",
    // 62 ZEBE-030
    "\n"
    "ZEBE-030\n"
    "The keyword %1$s is not valid for the statement %2$s.\n",
    // 63 ZEBE-031
    "\n"
    "ZEBE-031\n"
    "The keyword %1$s is specified more than once.\n",
    // 64 ZEBE-032
    "\n"
    "ZEBE-032\n"
    "The required keyword %1$s is missing from the statement %2$s.\n",
    // 65 ZEBE-033
    "\n"
    "ZEBE-033\n"
    "The value of keyword %1$s is longer than %2$d characters.\n",
    // 66 ZEBE-034
    "\n"
    "ZEBE-034\n"
    "The variable %1$s is not defined.\n",
    // 67 ZEBE-035
    "\n"
    "ZEBE-035\n"
    "The variable name %1$s is not valid.\n",
    // 68 ZEBE-036
    "\n"
    "ZEBE-036\n"
    "A continuation line is expected after statement %1$d.\n",
    // 69 ZEBE-037
    "\n"
    "ZEBE-037\n"
    "The label %1$s is not defined.\n",
    // 70 ZEBE-038
    "\n"
    "ZEBE-038\n"
    "The label %1$s is defined more than once.\n",
    // 71 ZEBE-039
    "\n"
    "ZEBE-039\n"
    "The IF statement at line %1$d has no matching ENDIF.\n",
    // 72 ZEBE-040
    "\n"
    "ZEBE-040\n"
    "The ENDIF statement at line %1$d has no matching IF.\n",
    // 73 ZEBE-041
    "\n"
    "ZEBE-041\n"
    "The condition %1$s is not valid. \n"
    "Use one of EQ, NE, LT, LE, GT or GE. \n",
    // 74 ZEBE-042
    "\n"
    "ZEBE-042\n"
    "The build script ends inside the comment that begins at line %1$d.\n",
    // 75 ZEBE-044
    "\n"
    "ZEBE-044\n"
    "The included member %1$s was not found in the library %2$s.\n",
    // 76 ZEBE-045
    "\n"
    "ZEBE-045\n"
    "Includes are nested more than %1$d levels deep.\n",
    // 77 ZEBE-046
    "\n"
    "ZEBE-046\n"
    "The statement at line %1$d is longer than %2$d characters.\n",
    // 78 ZEBE-047
    "\n"
    "ZEBE-047\n"
    "The numeric value %1$s is not valid.\n",
    // 79 ZEBE-048
    "\n"
    "ZEBE-048\n"
    "The build script contains no executable statements.\n",
    // 80 ZEBE-049
    "\n"
    "ZEBE-049\n"
    "The symbol %1$s cannot be substituted: the result is longer than %2$d characters.\n",
    // 81 ZEBE-050
    "\n"
    "ZEBE-050\n"
    "The step name %1$s is not unique in the build script.\n",
    // 82 ZEBE-051
    "\n"
    "ZEBE-051\n"
    "The step %1$s refers to the undefined step %2$s.\n",
    // 83 ZEBE-052
    "\n"
    "ZEBE-052\n"
    "An error occurred while processing the tcp/ip send() \n"
    "system function. Errorno=%d.\n"
    "\n",
    // 84 ZEBE-053
    "\n"
    "ZEBE-053\n"
    "An error occurred while processing the tcp/ip recv() \n"
    "system function. Errorno=%d.\n"
    "\n",
    // 85 ZEBE-054
    "\n"
    "ZEBE-054\n"
    "An error occurred while reading the file %1$s from the file system.\n"
    "\n",
    // 86 ZEBE-055
    "\n"
    "ZEBE-055\n"
    "An error occurred while writing the file %1$s to the file system.\n"
    "\n",
    // 87 ZEBE-056
    "\n"
    "ZEBE-056\n"
    "Invalid parameter %1$s. \n"
    "Format is: var=value \n"
    "var and value must be greater than 1 characters long. \n"
    "\n",
    // 88 ZEBE-057
    "\n"
    "ZEBE-057\n"
    "The system was unable to allocate memory.  Please restart the\n"
    "Build Server.  If problems continue to occur, you may need to\n"
    "free up system memory.\n",
    // 89 ZEBE-058
    "\n"
    "ZEBE-058\n"
    "The build request is too large for the build server.\n"
    "   Size    = %1$d\n"
    "   Maximum = %2$d\n"
    "\n",
    // 90 ZEBE-059
    "\n"
    "ZEBE-059\n"
    "The data set %1$s cannot be allocated. Reason code: %2$s.\n"
    "\n"
    "  Recovery: \n"
    "  \n"
    "  Verify the data set name and the space request. \n"
    "  \n",
    // 91 ZEBE-060
    "\n"
    "ZEBE-060\n"
    "The data set %1$s was not found in the catalog.\n",
    // 92 ZEBE-061
    "\n"
    "ZEBE-061\n"
    "The data set %1$s is in use by another job.\n",
    // 93 ZEBE-062
    "\n"
    "ZEBE-062\n"
    "The data set name %1$s is not valid.\n",
    // 94 ZEBE-063
    "\n"
    "ZEBE-063\n"
    "The member %1$s was not found in the data set %2$s.\n",
    // 95 ZEBE-064
    "\n"
    "ZEBE-064\n"
    "The data set %1$s is full. There is no space left to write the member %2$s.\n",
    // 96 ZEBE-065
    "\n"
    "ZEBE-065\n"
    "The record length of the data set %1$s is too small for a line of %2$d bytes.\n",
    // 97 ZEBE-066
    "\n"
    "ZEBE-066\n"
    "Userid and password are required.\n"
    "Explanation:\n"
    "  The build server is running in an authentication mode which\n"
    "  requires a valid userid and password. \n"
    "Recovery: \n"
    "  Specify a valid userid and password on the zebbuild command. \n"
    "\n",
    // 98 ZEBE-067
    "\n"
    "ZEBE-067\n"
    "The unit %1$s is not known to the build server.\n",
    // 99 ZEBE-068
    "\n"
    "ZEBE-068\n"
    "The volume %1$s is not mounted.\n",
    // 100 ZEBE-069
    "\n"
    "ZEBE-069\n"
    "The space request %1$s for the data set %2$s is not valid.\n",
    // 101 ZEBE-070
    "\n"
    "ZEBE-070\n"
    "The data set %1$s cannot be freed.\n",
    // 102 ZEBE-071
    "\n"
    "ZEBE-071\n"
    "The record format %1$s of the data set %2$s is not supported.\n",
    // 103 ZEBE-072
    "\n"
    "ZEBE-072\n"
    "The data set %1$s cannot be opened for %2$s.\n",
    // 104 ZEBE-073
    "\n"
    "ZEBE-073\n"
    "Can't create directory for '%s'\n",
    // 105 ZEBE-074
    "\n"
    "ZEBE-074\n"
    "The data set %1$s cannot be deleted.\n",
    // 106 ZEBE-075
    "\n"
    "ZEBE-075\n"
    "The data set %1$s already exists.\n",
    // 107 ZEBE-076
    "\n"
    "ZEBE-076\n"
    "The user %1$s is not authorized to access the data set %2$s.\n",
    // 108 ZEBE-077
    "\n"
    "ZEBE-077\n"
    "The directory of the data set %1$s is full.\n",
    // 109 ZEBE-078
    "\n"
    "ZEBE-078\n"
    "The Client is attempting to connect to\n"
    "a Server other than the %1$s Server\n"
    "\n",
    // 110
    "\n"
    "Output Files: %s\n",
    // 111
    "\n"
    "Input Files: %s\n",
    // 112
    "\n"
    "Dependent Files: %s\n",
    // 113
    "\n"
    "Command: %s\n",
    // 114
    "*** Build on Remote Build server is Failure *** \n",
    // 115
    "*** Build on Remote Build server is Success ***\n",
    // 116
    "RC=%1$s    (Expected: %2$s %3$d) - %4$s\n",
    // 117
    "****************** Build Script Output Follows *****************\n",
    // 118
    "****************** End Of Build Script Output ******************\n",
    // 119 ZEBI-079
    "\n"
    "ZEBI-079\n"
    "Job %1$s was submitted with the job identifier %2$s.\n",
    // 120 ZEBI-080
    "\n"
    "ZEBI-080\n"
    "Job %1$s ended. Highest condition code: %2$s.\n",
    // 121 ZEBE-081
    "\n"
    "ZEBE-081\n"
    "Job %1$s cannot be submitted. Reason: %2$s.\n",
    // 122 ZEBE-082
    "\n"
    "ZEBE-082\n"
    "Job %1$s ended abnormally with the completion code %2$s.\n",
    // 123 ZEBE-083
    "\n"
    "ZEBE-083\n"
    "The output of job %1$s cannot be retrieved.\n",
    // 124
    "\n"
    "   Secure Proxy %1$s   Version: %2$s\n"
    "\n",
    // 125 ZEBE-084
    "\n"
    "ZEBE-084\n"
    "The job name %1$s is not valid. A job name has 1 to 8 characters.\n",
    // 126
    "   Secure Proxy ready on port %1$s.\n",
    // 127 ZEBE-085
    "\n"
    "ZEBE-085\n"
    "The secure proxy refused the connection from node %1$s.\n",
    // 128 ZEBE-086
    "\n"
    "ZEBE-086\n"
    "The secure proxy cannot load its certificate file %1$s.\n",
    // 129 ZEBE-087
    "\n"
    "ZEBE-087\n"
    "The secure handshake with node %1$s failed. Reason: %2$s.\n",
    // 130 ZEBE-088
    "\n"
    "ZEBE-088\n"
    "The certificate of node %1$s is not trusted.\n",
    // 131 ZEBE-089
    "\n"
    "ZEBE-089\n"
    "The certificate of node %1$s has expired.\n",
    // 132 ZEBE-090
    "\n"
    "ZEBE-090\n"
    "The secure proxy cannot connect to the build server at node %1$s on port %2$s.\n",
    // 133 ZEBE-091
    "\n"
    "ZEBE-091\n"
    "The secure proxy received a packet from node %1$s that cannot be deciphered.\n",
    // 134 ZEBE-092
    "\n"
    "ZEBE-092\n"
    "The configuration file %1$s of the secure proxy cannot be read.\n",
    // 135 ZEBE-093
    "\n"
    "ZEBE-093\n"
    "The keyword %1$s in the configuration of the secure proxy is not valid.\n",
    // 136 ZEBE-094
    "\n"
    "ZEBE-094\n"
    "The secure proxy has no free connection. Maximum: %1$d.\n",
    // 137 ZEBE-095
    "\n"
    "ZEBE-095\n"
    "The key ring %1$s cannot be opened.\n",
    // 138 ZEBE-096
    "\n"
    "ZEBE-096\n"
    "The key label %1$s was not found in the key ring %2$s.\n",
    // 139 ZEBE-097
    "\n"
    "ZEBE-097\n"
    "The password of the key ring %1$s is not valid.\n",
    // 140 ZEBE-098
    "\n"
    "ZEBE-098\n"
    "The cipher %1$s is not supported by the secure proxy.\n",
    // 141 ZEBE-099
    "\n"
    "ZEBE-099\n"
    "The secure proxy cannot listen on port %1$s.\n",
    // 142 ZEBE-100
    "\n"
    "ZEBE-100\n"
    "The secure proxy closed the connection to node %1$s after %2$d seconds without activity.\n",
    // 143 ZEBE-101
    "\n"
    "ZEBE-101\n"
    "The secure proxy is shutting down. Active connections: %1$d.\n",
    // 144 ZEBE-102
    "\n"
    "ZEBE-102\n"
    "The secure proxy requires a client certificate, but none was sent.\n",
    // 145 ZEBE-103
    "\n"
    "ZEBE-103\n"
    "The secure proxy cannot write its log file %1$s.\n",
    // 146 ZEBE-104
    "\n"
    "ZEBE-104\n"
    "The protocol level %1$s of node %2$s is not supported by the secure proxy.\n",
    // 147 ZEBE-105
    "\n"
    "ZEBE-105\n"
    "The secure session with node %1$s was reset.\n",
    // 148 ZEBE-106
    "\n"
    "ZEBE-106\n"
    "The secure proxy received a message of %1$d bytes; the maximum is %2$d bytes.\n",
    // 149 ZEBE-107
    "\n"
    "ZEBE-107\n"
    "The secure proxy cannot switch to the user %1$s.\n",
    // 150 ZEBE-108
    "\n"
    "ZEBE-108\n"
    "The port %1$s of the secure proxy is already in use.\n",
    // 151 ZEBE-109
    "\n"
    "ZEBE-109\n"
    "The secure proxy timed out while waiting for node %1$s.\n",
    // 152 ZEBE-110
    "\n"
    "ZEBE-110\n"
    "The secure proxy is not started.\n",
    // 153 ZEBW-006
    "\n"
    "ZEBW-006\n"
    "Warning: The secure proxy runs without client authentication.\n"
    "\n",
    // 154 ZEBE-112
    "\n"
    "ZEBE-112\n"
    "The job account %1$s is not valid.\n",
    // 155 ZEBE-113
    "\n"
    "ZEBE-113\n"
    "The procedure library %1$s cannot be found.\n",
    // 156 ZEBE-114
    "\n"
    "ZEBE-114\n"
    "The procedure %1$s was not found in the library %2$s.\n",
    // 157 ZEBE-115
    "\n"
    "ZEBE-115\n"
    "The job class %1$s is not valid.\n",
    // 158 ZEBE-116
    "\n"
    "ZEBE-116\n"
    "The message class %1$s is not valid.\n",
    // 159 ZEBE-117
    "\n"
    "ZEBE-117\n"
    "Job %1$s was cancelled by the operator.\n",
    // 160 ZEBE-118
    "\n"
    "ZEBE-118\n"
    "Job %1$s exceeded its time limit and was cancelled.\n",
    // 161 ZEBE-119
    "\n"
    "ZEBE-119\n"
    "Job %1$s was not found in the queue.\n",
    // 162 ZEBE-120
    "\n"
    "ZEBE-120\n"
    "The queue of the build server is full. Maximum: %1$d jobs.\n",
    // 163 ZEBE-121
    "\n"
    "ZEBE-121\n"
    "Job %1$s is held in the queue.\n",
    // 164 ZEBE-122
    "\n"
    "ZEBE-122\n"
    "The message file %1$s cannot be created.\n",
    // 165 ZEBE-123
    "\n"
    "ZEBE-123\n"
    "The message file %1$s cannot be sent to the client.\n",
    // 166 ZEBE-124
    "\n"
    "ZEBE-124\n"
    "The runtime code page %1$s is not supported.\n",
    // 167 ZEBE-125
    "\n"
    "ZEBE-125\n"
    "The code page %1$s cannot be converted to the code page %2$s.\n",
    // 168 ZEBE-126
    "\n"
    "ZEBE-126\n"
    "The escape code point %1$s is not valid. \n"
    "Format is: code_point:code_point \n"
    "\n",
    // 169 ZEBE-127
    "\n"
    "ZEBE-127\n"
    "Line %1$d of the file %2$s contains a character that cannot be converted.\n",
    // 170 ZEBE-128
    "\n"
    "ZEBE-128\n"
    "The time limit %1$s is not valid. Specify a number of minutes.\n",
    // 171 ZEBE-129
    "\n"
    "ZEBE-129\n"
    "The good return code %1$s is not valid. Specify a number.\n",
    // 172 ZEBW-007
    "\n"
    "ZEBW-007\n"
    "Warning: Job %1$s is still running after %2$s minutes.\n"
    "\n",
    // 173 ZEBE-131
    "\n"
    "ZEBE-131\n"
    "The build server cannot create the temporary file %1$s.\n",
    // 174 ZEBE-132
    "\n"
    "ZEBE-132\n"
    "The build server cannot start the command interpreter %1$s.\n",
    // 175 ZEBE-133
    "\n"
    "ZEBE-133\n"
    "The build server cannot change to the directory %1$s.\n",
    // 176 ZEBE-134
    "\n"
    "ZEBE-134\n"
    "The environment variable %1$s cannot be set.\n",
    // 177 ZEBE-135
    "\n"
    "ZEBE-135\n"
    "The build script interpreter %1$s was not found.\n",
    // 178 ZEBE-136
    "\n"
    "ZEBE-136\n"
    "The build option %1$s is not supported by the build server.\n",
    // 179 ZEBE-137
    "\n"
    "ZEBE-137\n"
    "The build server cannot remove the file %1$s.\n",
    // 180 ZEBI-016
    "\n"
    "ZEBI-016\n"
    "The build server is busy. Your request is at position %1$d of the queue.\n",
    // 181 ZEBI-017
    "\n"
    "ZEBI-017\n"
    "The build request has left the queue and is now running.\n",
    // 182 ZEBE-138
    "\n"
    "ZEBE-138\n"
    "The build server does not accept requests at this time.\n"
    "\n"
    "  Recovery: \n"
    "  \n"
    "  Try the request again later. \n"
    "  \n",
    // 183 ZEBE-139
    "\n"
    "ZEBE-139\n"
    "The build request waited longer than %1$s minutes in the queue and was cancelled.\n",
    // 184 ZEBW-008
    "\n"
    "ZEBW-008\n"
    "Warning: The output file %1$s is empty and was not transferred.\n"
    "\n",
    // 185 ZEBW-012
    "\n"
    "ZEBW-012\n"
    "Warning: The environment variable %1$s is not set; the default %2$s is used.\n"
    "\n",
    // 186 ZEBW-009
    "\n"
    "ZEBW-009\n"
    "Warning: The file %1$s was transferred without line-end conversion.\n"
    "\n",
    // 187 ZEBW-010
    "\n"
    "ZEBW-010\n"
    "Warning: The build directory %1$s was kept.\n"
    "\n",
    // 188 ZEBE-141
    "\n"
    "ZEBE-141\n"
    "The credentials file %1$s cannot be read.\n",
    // 189 ZEBE-142
    "\n"
    "ZEBE-142\n"
    "The credentials file %1$s cannot be written.\n",
    // 190 ZEBE-143
    "\n"
    "ZEBE-143\n"
    "No password for the user %1$s on the host %2$s was found in the credentials file.\n",
    // 191 ZEBE-144
    "\n"
    "ZEBE-144\n"
    "The passwords entered for the user %1$s do not match.\n",
    // 192 ZEBE-145
    "\n"
    "ZEBE-145\n"
    "The user %1$s cannot be logged on to the build server. Reason: %2$s.\n",
    // 193 ZEBE-146
    "\n"
    "ZEBE-146\n"
    "The profile of the user %1$s cannot be loaded.\n",
    // 194 ZEBE-147
    "\n"
    "ZEBE-147\n"
    "The build server cannot start a process for the user %1$s.\n",
    // 195 ZEBW-011
    "\n"
    "ZEBW-011\n"
    "Warning: The password is stored enciphered in the file %1$s.\n"
    "\n",
    // 196 ZEBE-148
    "\n"
    "ZEBE-148\n"
    "The request for the server information failed.\n",
    // 197 ZEBI-018
    "\n"
    "ZEBI-018\n"
    "The build server at node %1$s on port %2$s is available.\n",
    // 198 ZEBE-149
    "\n"
    "ZEBE-149\n"
    "The build server at node %1$s on port %2$s is busy.\n"
    "\n"
    "  Recovery: \n"
    "  \n"
    "  Try the request again later. \n"
    "  \n",
    // 199 ZEBI-019
    "\n"
    "ZEBI-019\n"
    "The build server is busy. Attempt %1$d of %2$d; retrying in 10 seconds.\n",
    // 200 ZEBI-020
    "\n"
    "ZEBI-020\n"
    "The build request is waiting for a free build process.\n",
    // 201 ZEBE-150
    "\n"
    "ZEBE-150\n"
    "The build server has no free build process. Try the request again later.\n",
    // 202 ZEBW-019
    "\n"
    "ZEBW-019\n"
    "Warning: The server code page %1$s differs from the code page %2$s of the build server.\n"
    "\n",
    // 203 ZEBW-013
    "\n"
    "ZEBW-013\n"
    "Warning: The flag %1$s is not supported by this build server and was ignored.\n"
    "\n",
    // 204 ZEBW-014
    "\n"
    "ZEBW-014\n"
    "Warning: The variable %1$s is defined more than once; the last value is used.\n"
    "\n",
    // 205 ZEBW-015
    "\n"
    "ZEBW-015\n"
    "Warning: The file %1$s is specified more than once.\n"
    "\n",
    // 206 ZEBW-016
    "\n"
    "ZEBW-016\n"
    "Warning: The build server version %1$s is older than the client version %2$s.\n"
    "\n",
    // 207 ZEBW-017
    "\n"
    "ZEBW-017\n"
    "Warning: The time limit was raised to the minimum of %1$s minutes.\n"
    "\n",
    // 208 ZEBW-018
    "\n"
    "ZEBW-018\n"
    "Warning: The message file %1$s cannot be fetched.\n"
    "\n",
    // 209 ZEBE-151
    "\n"
    "ZEBE-151\n"
    "The message file prefix %1$s is not valid.\n",
    // 210 ZEBE-152
    "\n"
    "ZEBE-152\n"
    "The build directory %1$s is not empty.\n",
    // 211 ZEBE-153
    "\n"
    "ZEBE-153\n"
    "The list file %1$s names more than %2$d files.\n",
    // 212 ZEBE-154
    "\n"
    "ZEBE-154\n"
    "The file name %1$s is longer than %2$d characters.\n",
    // 213 ZEBI-021
    "\n"
    "ZEBI-021\n"
    "The build directory %1$s was removed.\n",
    // 214 ZEBI-022
    "\n"
    "ZEBI-022\n"
    "The build directory %1$s was created.\n",
    // 215 ZEBE-155
    "\n"
    "ZEBE-155\n"
    "The file %1$s cannot be sent to the build server.\n",
    // 216 ZEBW-020
    "\n"
    "ZEBW-020\n"
    "Warning: Cannot create directory '%s', directory already exists and the owner is %s.\n"
    "\n",
    // 217 ZEBE-140
    "\n"
    "ZEBE-140\n"
    "The entry of the credentials file for the host %1$s and the user %2$s is damaged.\n",
    // 218 ZEBE-156
    "\n"
    "ZEBE-156\n"
    "An error occurred while writing the file %s to the file system.\n"
    "File already existed, file owner is %s.\n"
    "\n",
    // 219 ZEBE-157
    "\n"
    "ZEBE-157\n"
    "Credential error.\n"
    "Create process on server failed with the supplied id/password.\n"
    "An error occurred in function %s.\n"
    "Error Code: %d.\n"
    "Error Reason: %s.\n"
    "\n",
    // 220
    "Messages from build server:\n",
    // 221 ZEBE-158
    "ZEBE-158\n"
    "The build client terminated abnormally. \n",
};

}  // namespace

const char* msgTableText(int number) {
  if (number <= 0 || number >= kMsgTableSize) return nullptr;
  return kTable[number];
}

}  // namespace qx
