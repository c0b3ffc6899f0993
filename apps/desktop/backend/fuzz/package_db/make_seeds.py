#!/usr/bin/env python3
"""Writes the seed corpus of the package database target: small package databases (512-byte
pages) made with the project's own schema steps, read out of images/project_db.cpp."""
import os
import re
import sqlite3

HERE = os.path.dirname(os.path.abspath(__file__))
STEPS = re.findall(r'R"sql\((.*?)\)sql"', open(os.path.join(HERE, '../../src/images/project_db.cpp')).read(), re.S)
PLAIN, WORKED, NEW = '00112233445566778899aabbccddeeff', 'ffeeddccbbaa99887766554433221100', '0123456789abcdef0123456789abcdef'


def make(name, steps, fill):
    path = os.path.join(HERE, 'corpus', name)
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute('PRAGMA page_size = 512')
    for step in STEPS[:steps]:
        db.executescript(step)
    fill(db)
    db.commit()
    db.execute('VACUUM')
    db.close()


def images(db, extra_columns=True):
    rows = [(1, 'a.png', 64, 48, PLAIN, 'labeled'), (2, 'b.png', 64, 48, WORKED, 'reviewed'),
            (3, 'new.png', 5, 3, NEW, 'labeled'), (4, 'c.png', 64, 48, 'not-a-hash', 'todo')]
    db.executemany('INSERT INTO images (id, path, width, height, hash, status, created_at) VALUES (?,?,?,?,?,?,0)', rows)
    db.executemany('INSERT INTO labels (id, name, color) VALUES (?,?,?)', [(1, 'cat', '#ff0000'), (2, 'dog', '#00ff00')])
    anns = [(1, 1, 'bbox', '[1,2,10,10]'), (1, 2, 'polygon', '[1,1,5,1,5,5]'), (2, 1, 'bbox', '[3,3,4,4]'),
            (3, 2, 'bbox', '[0,0,2,2]'), (4, 1, 'bbox', '[60,40,30,30]')]
    db.executemany('INSERT INTO annotations (image_id, label_id, type, data_json, created_at, updated_at) '
                   'VALUES (?,?,?,?,0,0)', anns)


def full(db):
    images(db)


def hostile_view(db):
    images(db)
    db.executescript('ALTER TABLE annotations RENAME TO real_annotations;'
                     'CREATE VIEW annotations AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) '
                     'SELECT i AS id, 1 AS image_id, NULL AS label_id, \'bbox\' AS type, \'[1,1,1,1]\' AS data_json, '
                     'NULL AS score, \'manual\' AS source, 0 AS created_at, 0 AS updated_at FROM n;')


def trigger(db):
    images(db)
    db.executescript('CREATE TRIGGER t AFTER UPDATE ON images BEGIN DELETE FROM labels; END;')


make('full.db', 6, full)
make('v1.db', 1, images)
make('view.db', 6, hostile_view)
make('trigger.db', 6, trigger)
with open(os.path.join(HERE, 'corpus', 'full.db'), 'rb') as f:
    head = f.read(1536)
with open(os.path.join(HERE, 'corpus', 'truncated.db'), 'wb') as f:
    f.write(head)
