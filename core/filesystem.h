// The VM's own path model: relative paths resolve against the VM's current
// directory, never the process's.
#pragma once

struct PathModel {
    char* current;   // absolute, always ends with "/"; NULL while the working directory was unreadable
    char* user;      // ends with "/", or NULL
    char* guid;
};

enum PathMode { PATH_FILE = 0, PATH_DIRECTORY = 1, PATH_ANY = 2 };

PathModel* filesystemCreate(const char* userDirectory, const char* guid);
void filesystemDelete(PathModel* model);
char* filesystemGetrealpath(PathModel* model, const char* path, int mode);
char* filesystemGetfullpath(PathModel* model, const char* path);
char* filesystemCleanfullpath(PathModel* model, char* path);
int filesystemMakedirs(PathModel* model, const char* path);
int filesystemSetcurrentpath(PathModel* model, const char* path);
