// ParamList: the filter's singly linked key/value list, used for the
// features captured from a job and for the renderer's DocInfo parameters.
#ifndef FILTER_PARAM_LIST_H
#define FILTER_PARAM_LIST_H

#include <cstdint>

struct ParamNode {
    ParamNode *next;  // following node, or nullptr
    char *key;        // NUL-terminated copy of the key, owned by the node
    char *value;      // copy of `size` value bytes (the last one a NUL), owned
    int32_t size;     // number of value bytes stored, the NUL included
};

// A list is the pointer to its head node; nullptr is the empty list.
using ParamList = ParamNode *;

// Adds a node for key with a copy of the `size` bytes at value (whose last
// byte is a NUL) as the new head. With always false nothing is added when
// the key is already present. When memory for the node cannot be had the
// list is left as it was.
void param_list_add(ParamList &list, const char *key, const char *value, int32_t size, bool always);

// Returns the value of the node nearest the head whose key equals key byte
// for byte, or nullptr.
const char *param_list_find(ParamList list, const char *key);

// Returns the number of nodes, 0 for the empty list.
int param_list_count(ParamList list);

// Releases every node with its key and value; leaves list empty.
void param_list_free(ParamList &list);

#endif
