# Draws Quillmark's 48x48 window icon: a page with a quill, as an XPM.
import math
N=48
def px(x,y):
    cx,cy=x+0.5,y+0.5
    # rounded square background
    r=8.0; inside=True
    dx=max(r-cx,0,cx-(N-r)); dy=max(r-cy,0,cy-(N-r))
    d=math.hypot(dx,dy)
    if d>r: return None
    t=cy/N
    bg=(int(30+20*t),int(60+40*t),int(120+60*t))
    col=bg
    # page
    if 12<=cx<=34 and 8<=cy<=40:
        col=(245,245,235)
        if 15<=cx<=30 and int(cy)%5==0 and 14<=cy<=36: col=(150,160,180)
    # quill: a thick line from (38,6) to (18,38)
    ax,ay,bx,by=40,5,19,38
    vx,vy=bx-ax,by-ay; L=math.hypot(vx,vy)
    u=((cx-ax)*vx+(cy-ay)*vy)/(L*L)
    if 0<=u<=1:
        qx,qy=ax+u*vx,ay+u*vy
        dist=math.hypot(cx-qx,cy-qy)
        w=1.0+4.5*math.sin(math.pi*min(u*1.2,1))*(1-u*0.6)
        if dist<w:
            k=dist/w
            col=(int(200-80*k),int(60+30*u),int(40+20*k))
        if dist<0.8 and u>0.1: col=(90,30,20)
    return col
pix=[[px(x,y) for x in range(N)] for y in range(N)]
def q(c,s): return tuple(min(255,(v//s)*s+s//2) for v in c)
for step in range(1,64):
    cols=set(q(c,step) for row in pix for c in row if c)
    if len(cols)<=209: break
pal=sorted(cols)
chars="abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789#$%&*+-=@;:,<>()[]{}|/~^_!?'`"
codes=[a+b for a in chars for b in chars]
cm={c:codes[i+1] for i,c in enumerate(pal)}
out=['/* XPM */','static const char* const quillmark_icon_xpm[] = {','"%d %d %d 2",'%(N,N,len(pal)+1),'"%s c None",'%codes[0]]
for c in pal: out.append('"%s c #%02X%02X%02X",'%(cm[c],*c))
for row in pix:
    out.append('"'+''.join(cm[q(c,step)] if c else codes[0] for c in row)+'",')
out[-1]=out[-1].rstrip(',')
out.append('};')
open('ui/quillmark_icon.xpm','w').write('\n'.join(out)+'\n')
print(len(pal)+1,'colours, step',step)
